// Elevated steps on Linux: polkit's pkexec shows the permission prompt and runs the step as
// root. Its exit status 126 means the person dismissed the prompt, 127 that permission was
// refused or couldn't be asked for.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/process.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemDirVar = "HEARTHPLAY_SYSTEM_DIR";

fs::path standIn() {
  auto d = EnvOr(kSystemDirVar);
  return d.starts_with('/') ? fs::path(d) : fs::path();
}

}  // namespace

fs::path SystemPath(const fs::path& path) {
  const fs::path root = standIn();
  return root.empty() ? path : root / path.relative_path();
}

fs::path SystemTool(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  // With a stand-in system only its tools are used: a test must never reach a real one.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = SystemPath(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool RunningElevated() { return ::geteuid() == 0; }

Result<fs::path> AdminOnlyDir() {
  if (!RunningElevated()) return fail("not running with administrator rights");
  // mkdtemp makes a new folder (never one that was there) with mode 0700, owned by us:
  // root, so nobody else can add, replace or change a file in it.
  std::string tmpl = "/tmp/hearthplay-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(errnoError("create a folder in /tmp", errno));
  struct stat st {};
  if (::lstat(tmpl.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return failf("restrict {}: it isn't a folder only root can change", tmpl);
  }
  return fs::path(tmpl);
}

Result<void> RunElevated(const fs::path& exe, const std::vector<std::string>& args, std::chrono::milliseconds wait,
                         const Logger& log) {
  const fs::path pkexec = SystemTool("pkexec");
  if (pkexec.empty()) return fail("start the administrator step: pkexec (polkit) is not installed");
  ProcessOptions o;
  o.program = pkexec.string();
  o.args.push_back(fs::absolute(exe).string());
  o.args.insert(o.args.end(), args.begin(), args.end());
  // pkexec asks on the terminal when the desktop has no agent for it: leave it ours.
  o.stdinMode = Input::Inherit;
  o.stdoutMode = Output::Tail;
  o.stderrMode = Output::Tail;
  o.tailBytes = 64 * 1024;
  // Not tied to any context: a step that outlasts the wait is left to finish.
  auto started = Process::start(Context::background(), std::move(o));
  if (!started) return fail(started.error().wrap("start the administrator step"));

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ExitStatus status;
    std::string output;
  };
  auto out = std::make_shared<Outcome>();
  auto proc = std::make_shared<Process>(std::move(*started));
  // The waiter owns the child: when the wait below gives up, the step still runs to its end
  // and is reaped then.
  std::thread([out, proc] {
    ExitStatus st = proc->wait();
    std::string text = proc->stdoutText() + proc->stderrText();
    std::lock_guard lk(out->mu);
    out->status = st;
    out->output = std::move(text);
    out->done = true;
    out->cv.notify_all();
  }).detach();

  std::unique_lock lk(out->mu);
  if (!out->cv.wait_for(lk, wait, [&] { return out->done; }))
    return fail("the administrator step didn't finish in time");
  if (!out->output.empty()) log.info("administrator step", {{"output", out->output}});
  const ExitStatus st = out->status;
  if (st.success()) return ok();
  if (st.signal == 0 && st.code == 126) return fail(ErrElevationDeclined);
  if (st.signal == 0 && st.code == 127)
    return fail("start the administrator step: permission was refused or couldn't be asked for");
  return fail("the administrator step failed: " + st.text());
}

}  // namespace hp::platform
