// Windows Firewall through netsh from System32: two inbound rules of one name (TCP and UDP)
// that allow the program itself on private and domain networks, never on public ones.
#include "platform/windows/win.h"

#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/system_setup.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

struct ToolRun {
  bool ok = false;
  std::string output;
  std::string err;
};

ToolRun netsh(std::vector<std::string> args) {
  const fs::path p = SystemTool("netsh.exe");
  if (p.empty()) return {false, "", "netsh.exe is not in the system folder"};
  ProcessOptions o;
  o.program = win::pathText(p);
  o.args = std::move(args);
  o.stdoutMode = Output::Tail;
  o.stderrMode = Output::Tail;
  auto r = run(Context::background().withTimeout(std::chrono::seconds(60)), std::move(o));
  if (!r) return {false, "", r.error().message()};
  return {r->status.success(), r->out + r->err, r->status.success() ? "" : r->status.text()};
}

}  // namespace

FirewallKind ActiveFirewall() { return FirewallKind::Windows; }

Result<FirewallKind> AllowThroughFirewall(const FirewallRules& rules, const Logger& log) {
  (void)netsh(netshDeleteArgs(rules.name));  // there may be none yet; re-adding never doubles them
  for (const char* proto : {"TCP", "UDP"}) {
    auto t = netsh(netshAddArgs(rules.name, win::pathText(rules.program), proto));
    if (!t.ok) {
      log.warn("firewall rule failed", {{"proto", proto}, {"err", t.err}, {"output", t.output}});
      return failf("add the {} firewall rule: {}", proto, t.err);
    }
  }
  log.info("firewall rules added", {{"firewall", firewallName(FirewallKind::Windows)}, {"exe", win::pathText(rules.program)}});
  return FirewallKind::Windows;
}

Result<void> RemoveFirewallRules(const FirewallRules& rules, const Logger& log) {
  auto t = netsh(netshDeleteArgs(rules.name));
  if (!t.ok) {
    log.info("firewall rules not removed (maybe there were none)", {{"err", t.err}, {"output", t.output}});
    return fail(t.err);
  }
  return ok();
}

// Windows' own default dynamic range (since Vista).
std::pair<std::uint16_t, std::uint16_t> EphemeralPorts() { return {49152, 65535}; }

// The controller is a driver of its own (ViGEmBus), installed by its installer.
Result<void> SetUpControllerDevice(const Logger&) { return ok(); }

}  // namespace hp::platform
