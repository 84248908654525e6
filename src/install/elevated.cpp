// The elevated copy's work. It runs as administrator, so it trusts nothing an ordinary
// process could have changed: the driver installer is copied into an admin-only folder,
// checked there, and run only from there.

#include <fstream>

#include "core/files.h"
#include "install/install.h"
#include "install/windows.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace hp::install {
namespace fs = std::filesystem;

// Sets up, under administrator rights, what the server needs from the system: firewall rules, the
// controller device and, when a driver path is given, the driver installer. ElevatedSetup is the
// way in and gathers failures instead of stopping at the first. The driver goes through
// installDriverSafely, which copies it with copyExclusive, has the copy checked and only then
// hands it to InstallDriverQuietly. Adding and removing firewall rules share one description built
// here, so both see the same name, program and ports.
platform::FirewallRules serverFirewallRules(const fs::path& exe) {
  platform::FirewallRules r;
  r.name = std::string(kProgramName);
  r.program = exe;
  // HTTP, and HTTPS where 443 can be had, else 8443.
  r.tcpPorts = {8770, 443, 8443};
  std::tie(r.udpFirst, r.udpLast) = platform::EphemeralPorts();
  return r;
}

Result<void> RemoveFirewallRules(const fs::path& exe, const Logger& log) {
  return platform::RemoveFirewallRules(serverFirewallRules(exe), log);
}

// A failed step doesn't keep the later ones from running. Success means that no step reported a
// problem; otherwise the error holds one message per failed step, separated by newlines.
Result<void> ElevatedSetup(const ElevatedOptions& o) {
  std::vector<std::string> problems;
  if (auto r = platform::AllowThroughFirewall(serverFirewallRules(o.exe), o.log); !r)
    problems.push_back(r.error().message());
  if (auto r = platform::SetUpControllerDevice(o.log); !r) problems.push_back(r.error().message());
  if (!o.driver.empty())
    if (auto r = installDriverSafely(o.driver, o.verify, o.log); !r) problems.push_back(r.error().message());
  if (problems.empty()) return ok();
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
  return fail(text);
}

Result<void> copyExclusive(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return failf("open {}: {}", source.string(), std::generic_category().message(errno));
  HP_TRY(auto out, platform::PrivateFile::CreateExclusive(destination));
  char buf[64 * 1024];
  Result<void> copied = ok();
  // The last read usually comes up short and sets the stream's fail state, yet its bytes still
  // count: a 100 KiB file is written as 65536 and then 36864 bytes before the loop ends. A failed
  // write ends it early.
  while (copied && in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0)
      copied = out.Write(std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(in.gcount())));
  }
  if (copied && in.bad()) copied = failf("read {}: failed", source.string());
  // Closed before either result is examined, so a failed copy closes the file too; the copy's
  // error takes precedence.
  auto closed = out.Close();
  HP_CHECK(copied);
  HP_CHECK(closed);
  // Owner-only from its creation; the owner (the administrator) may run it.
  std::error_code ec;
  fs::permissions(destination, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return failf("chmod {}: {}", destination.string(), ec.message());
  return ok();
}

Result<void> installDriverSafely(const fs::path& driver, const Verify& verify, const Logger& log) {
  auto made = platform::AdminOnlyDir();
  if (!made) return fail(made.error().wrap("prepare the controller driver"));
  const fs::path dir = *made;
  // Removes the folder on every return below, including after the installer has run. The error
  // code overload keeps a failed removal from throwing out of the destructor.
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
  const fs::path copy = dir / "ViGEmBus_Setup.exe";
  if (auto r = copyExclusive(driver, copy); !r) return fail(r.error().wrap("prepare the controller driver"));
  // An installer nobody can vouch for is never run with administrator rights.
  Result<void> checked = verify ? verify(copy) : Result<void>(fail("nothing can check it on this system"));
  if (!checked)
    return fail(checked.error().wrap("the controller driver installer isn't the expected one, so it wasn't run"));
  return InstallDriverQuietly(copy, log);
}

Result<void> InstallDriverQuietly(const fs::path& installer, const Logger& log) {
  const auto attempts = windows::driverAttempts();
  // Returned only when the list of attempts is empty.
  Error last("no attempt was made");
  for (const auto& args : attempts) {
    platform::ProcessOptions po;
    po.program = installer.string();
    po.args = args;
    po.stdoutMode = platform::Output::Tail;
    po.stderrMode = platform::Output::Tail;
    // The limit is made afresh in each pass, so every attempt gets its own 600 seconds.
    auto r = platform::run(Context::background().withTimeout(std::chrono::seconds(600)), std::move(po));
    std::string err, output;
    bool good = false;
    if (!r) {
      err = r.error().message();
    } else {
      output = r->out + r->err;
      good = r->status.signal == 0 && windows::installerSucceeded(r->status.code);
      if (!r->status.success()) err = r->status.text();
    }
    // Each attempt must hold at least two arguments.
    log.info("controller driver installer", {{"args", args[0] + " " + args[1]}, {"err", err}, {"output", output}});
    if (good) return ok();
    last = Error(err);
  }
  return fail(last.wrap("install the controller driver"));
}

}  // namespace hp::install
