// The elevated step's changes on Linux. Firewalls: firewalld (firewall-cmd) or ufw,
// whichever is switched on; both allow ports rather than programs, so the rules name the
// server's ports and admit only the home's own networks, as the Windows rule admits only
// private networks. The virtual controller: the uinput module and a udev rule that gives the
// person at the seat access to /dev/uinput.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/system_setup.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

// The home's own networks: private IPv4 ranges, IPv6 unique-local and link-local.
constexpr std::string_view kHomeV4[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
// The colon in these entries is what ufwAllow and richRule test to tell IPv6 from IPv4, so every
// IPv6 network listed here needs one.
constexpr std::string_view kHomeV6[] = {"fc00::/7", "fe80::/10"};

struct ToolRun {
  bool ok = false;
  std::string output;
  std::string err;  // why it failed
};

// Runs one system tool to its end and gives three failures the same shape: tool not found, a run
// that returns an error, and an unsuccessful exit. Only the last keeps the tool's output, and err
// stays empty on success.
ToolRun tool(std::string_view name, std::vector<std::string> args) {
  const fs::path p = SystemTool(name);
  if (p.empty()) return {false, "", std::string(name) + " not found"};
  ProcessOptions o;
  o.program = p.string();
  o.args = std::move(args);
  o.stdoutMode = Output::Tail;
  o.stderrMode = Output::Tail;
  // The limit holds for each stream, so the joined output can reach 32 KiB, with all of stdout
  // ahead of stderr whatever order they were written in.
  o.tailBytes = 16 * 1024;
  auto r = run(Context::background().withTimeout(std::chrono::seconds(120)), std::move(o));
  if (!r) return {false, "", r.error().message()};
  ToolRun t{r->status.success(), r->out + r->err, ""};
  if (!t.ok) t.err = r->status.text();
  return t;
}

// Ports 80 and 443 become "80,443", the list form ufw takes in a single rule; no ports give an
// empty string.
std::string joinPorts(const std::vector<std::uint16_t>& ports) {
  std::string s;
  for (auto p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

std::vector<std::string_view> homeNetworks() {
  std::vector<std::string_view> all(std::begin(kHomeV4), std::end(kHomeV4));
  all.insert(all.end(), std::begin(kHomeV6), std::end(kHomeV6));
  return all;
}

// ---- ufw: one rule per protocol and home network, marked with the rules' name ----

std::vector<std::vector<std::string>> ufwRules(const FirewallRules& r) {
  // ufwAllow reads the protocol and network back by position (2 and 4), so the word order here
  // must stay. TCP ports 8080 and 8081 with UDP 5000 to 5010 give two rules for each network,
  // ending in "8080,8081" and "5000:5010".
  std::vector<std::vector<std::string>> out;
  for (auto net : homeNetworks()) {
    if (!r.tcpPorts.empty())
      out.push_back({"allow", "proto", "tcp", "from", std::string(net), "to", "any", "port", joinPorts(r.tcpPorts)});
    if (r.udpFirst != 0)
      out.push_back({"allow", "proto", "udp", "from", std::string(net), "to", "any", "port",
                     fmt::format("{}:{}", r.udpFirst, r.udpLast)});
  }
  return out;
}

Result<void> ufwAllow(const FirewallRules& r, const Logger& log) {
  // ufw itself skips a rule it has already, so running this twice adds nothing.
  for (auto args : ufwRules(r)) {
    const std::string proto = args[2];
    // A ufw set up without IPv6 refuses the IPv6 networks; the home's IPv4 is what counts.
    const bool v6 = args[4].find(':') != std::string::npos;
    // Added here and not in ufwRules, because ufwRemove builds its delete commands from the same
    // lists and leaves the comment out.
    args.push_back("comment");
    args.push_back(r.name);
    auto t = tool("ufw", args);
    if (!t.ok) {
      log.warn("firewall rule failed", {{"proto", proto}, {"from", args[4]}, {"err", t.err}, {"output", t.output}});
      // An IPv4 failure ends the loop and leaves the rules added so far in place; an IPv6 failure
      // is only logged.
      if (!v6) return failf("add the {} firewall rule: {}", proto, t.err);
    }
  }
  return ok();
}

// Tries every rule even after a failure, but logs and returns only the first one. The ports must
// equal those used when adding, since ufw finds a rule to delete by its content.
Result<void> ufwRemove(const FirewallRules& r, const Logger& log) {
  std::optional<Error> first;
  for (auto args : ufwRules(r)) {
    args.insert(args.begin(), "delete");
    auto t = tool("ufw", args);
    if (!t.ok && !first) {
      log.info("firewall rules not removed (maybe there were none)", {{"err", t.err}, {"output", t.output}});
      first = Error(t.err);
    }
  }
  if (first) return fail(*first);
  return ok();
}

// ---- firewalld: a service of the rules' name, admitted from the home networks ----

std::string serviceName(const FirewallRules& r) { return lower(r.name); }

// Adding and removing both take their text from here, because firewalld removes a rich rule only
// when it is given the same rule again.
std::string richRule(std::string_view net, const std::string& service) {
  const bool v6 = net.find(':') != std::string_view::npos;
  return fmt::format("rule family=\"{}\" source address=\"{}\" service name=\"{}\" accept", v6 ? "ipv6" : "ipv4", net,
                     service);
}

// The rich rules go before the service they refer to. Their results are ignored: success depends
// on deleting the service alone. --permanent edits only the saved configuration, so the reload is
// what takes the rules out of the running firewall. With quiet set, a missing service is no error.
Result<void> firewalldRemove(const FirewallRules& r, const Logger& log, bool quiet) {
  const std::string svc = serviceName(r);
  for (auto net : homeNetworks()) tool("firewall-cmd", {"--permanent", "--remove-rich-rule=" + richRule(net, svc)});
  auto del = tool("firewall-cmd", {"--permanent", "--delete-service=" + svc});
  tool("firewall-cmd", {"--reload"});
  if (!del.ok && !quiet) {
    log.info("firewall rules not removed (maybe there were none)", {{"err", del.err}, {"output", del.output}});
    return fail(del.err);
  }
  return ok();
}

Result<void> firewalldAllow(const FirewallRules& r, const Logger& log) {
  // Removed first, so that a second run leaves one service and one rule per network.
  (void)firewalldRemove(r, log, true);
  const std::string svc = serviceName(r);
  // Order matters: the service must exist before its name and ports can be set, and the reload
  // comes last to make the saved changes live. The first failing step returns before that reload.
  std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"service", {"--permanent", "--new-service=" + svc}},
      {"service", {"--permanent", "--service=" + svc, "--set-short=" + r.name}}};
  for (auto p : r.tcpPorts)
    steps.push_back({"tcp", {"--permanent", "--service=" + svc, fmt::format("--add-port={}/tcp", p)}});
  // A udpFirst of 0 means no UDP range. firewalld writes a range with a dash, where ufw uses a
  // colon.
  if (r.udpFirst != 0)
    steps.push_back(
        {"udp", {"--permanent", "--service=" + svc, fmt::format("--add-port={}-{}/udp", r.udpFirst, r.udpLast)}});
  for (auto net : homeNetworks()) steps.push_back({"source", {"--permanent", "--add-rich-rule=" + richRule(net, svc)}});
  steps.push_back({"reload", {"--reload"}});
  for (auto& [what, args] : steps) {
    auto t = tool("firewall-cmd", args);
    if (!t.ok) {
      log.warn("firewall rule failed", {{"proto", what}, {"err", t.err}, {"output", t.output}});
      return failf("add the {} firewall rule: {}", what, t.err);
    }
  }
  return ok();
}

}  // namespace

// firewalld is asked first, so it wins if both report being active. A tool that fails to answer
// counts as switched off.
FirewallKind ActiveFirewall() {
  if (!SystemTool("firewall-cmd").empty()) {
    auto t = tool("firewall-cmd", {"--state"});
    if (t.ok && trim(t.output) == "running") return FirewallKind::Firewalld;
  }
  if (!SystemTool("ufw").empty()) {
    auto t = tool("ufw", {"status"});
    // "Status: inactive" does not match this prefix; an active ufw may list its rules after it,
    // hence no comparison of the whole text.
    if (t.ok && t.output.starts_with("Status: active")) return FirewallKind::Ufw;
  }
  return FirewallKind::None;
}

// Having no active firewall is a success that returns None, so the caller can tell it from rules
// having been added.
Result<FirewallKind> AllowThroughFirewall(const FirewallRules& rules, const Logger& log) {
  const FirewallKind k = ActiveFirewall();
  switch (k) {
    case FirewallKind::Firewalld: HP_CHECK(firewalldAllow(rules, log)); break;
    case FirewallKind::Ufw: HP_CHECK(ufwAllow(rules, log)); break;
    default:
      log.info("no firewall is switched on (ufw or firewalld): nothing to allow");
      return FirewallKind::None;
  }
  log.info("firewall rules added", {{"firewall", firewallName(k)}, {"exe", rules.program.string()}});
  return k;
}

// Acts on the firewall that is active now, which need not be the one that was active when the
// rules were added.
Result<void> RemoveFirewallRules(const FirewallRules& rules, const Logger& log) {
  switch (ActiveFirewall()) {
    case FirewallKind::Firewalld: return firewalldRemove(rules, log, false);
    case FirewallKind::Ufw: return ufwRemove(rules, log);
    default:
      log.info("no firewall is switched on (ufw or firewalld): no rules to remove");
      return ok();
  }
}

std::pair<std::uint16_t, std::uint16_t> EphemeralPorts() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0, hi = 0;
  // The file holds two numbers, such as "32768 60999". The bounds are checked before the casts,
  // which would otherwise wrap a value above 65535.
  if (f >> lo >> hi && lo > 0 && lo <= hi && hi <= 65535)
    return {static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)};
  // Linux's usual default range, for when the file can't be read or its numbers make no sense.
  return {32768, 60999};
}

// Both files are written before the module is loaded, so they remain for the next start even if
// modprobe fails. That failure is returned, while a failing udevadm is only logged.
Result<void> SetUpControllerDevice(const Logger& log) {
  constexpr auto dirMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  constexpr auto fileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::path modules = SystemPath("/etc/modules-load.d/hearthplay-uinput.conf");
  const fs::path rule = SystemPath("/etc/udev/rules.d/60-hearthplay-uinput.rules");
  for (const auto& [path, text] : {std::pair{modules, std::string("uinput\n")},
                                   std::pair{rule, std::string("KERNEL==\"uinput\", SUBSYSTEM==\"misc\", "
                                                               "OPTIONS+=\"static_node=uinput\", TAG+=\"uaccess\"\n")}}) {
    HP_CHECK(createDirs(path.parent_path(), dirMode));
    if (auto w = writeFileAtomic(path, text, fileMode); !w) return fail(w.error().wrap("controller device"));
  }
  if (auto t = tool("modprobe", {"uinput"}); !t.ok) {
    log.warn("controller device: loading uinput failed", {{"err", t.err}, {"output", t.output}});
    return failf("load the uinput module: {}", t.err);
  }
  // The rule applies to the device node now, not only after the next start.
  for (std::vector<std::string> args : {std::vector<std::string>{"control", "--reload-rules"},
                                        std::vector<std::string>{"trigger", "--action=change", "--subsystem-match=misc",
                                                                 "--sysname-match=uinput"}}) {
    // The rules are reloaded before the trigger, because udev handles the change event with the
    // rules it holds at that moment.
    if (auto t = tool("udevadm", args); !t.ok)
      log.warn("controller device: udevadm failed", {{"args", fmt::format("{}", fmt::join(args, " "))}, {"err", t.err}});
  }
  log.info("controller device set up", {{"rule", rule.string()}});
  return ok();
}

}  // namespace hp::platform
