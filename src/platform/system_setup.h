#pragma once
// The changes to the system that the elevated step makes: letting other devices at home
// through the firewall to the server, and making the virtual controller device usable.
// Each runs with administrator rights (platform/elevation.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace hp::platform {

// What the server needs to be reached on. Windows allows the program itself; Linux
// firewalls allow ports, from the home's own (private) networks only.
struct FirewallRules {
  std::string name;  // "Hearthplay"
  std::filesystem::path program;
  std::vector<std::uint16_t> tcpPorts;
  std::uint16_t udpFirst = 0, udpLast = 0;  // a range; 0: none
};

enum class FirewallKind { None, Ufw, Firewalld, Windows };
// The name a person knows the firewall by, for the log and the admin page.
inline std::string_view firewallName(FirewallKind k) {
  switch (k) {
    case FirewallKind::Ufw: return "ufw";
    case FirewallKind::Firewalld: return "firewalld";
    case FirewallKind::Windows: return "Windows Firewall";
    case FirewallKind::None: break;
  }
  return "none";
}

// The firewall that is switched on here, if any.
FirewallKind ActiveFirewall();

// Adds the rules to the active firewall (replacing earlier ones of the same name, so a
// second run never doubles them). With no active firewall nothing is done and None is
// returned; the log says so.
Result<FirewallKind> AllowThroughFirewall(const FirewallRules& rules, const Logger& log);
// Removes the rules of that name; an error when the firewall refused (there may have been
// none).
Result<void> RemoveFirewallRules(const FirewallRules& rules, const Logger& log);

// netsh's arguments for Windows Firewall: removing every rule named `name`, and adding the
// inbound rule `name` that allows `program` on one protocol ("TCP" or "UDP"), on private and
// domain networks, never public ones. Plain data, so they are checked on any system.
std::vector<std::string> netshDeleteArgs(std::string_view name);
std::vector<std::string> netshAddArgs(std::string_view name, std::string_view program, std::string_view proto);

// The UDP ports the system hands out to programs that ask for any port (the WebRTC peer's).
std::pair<std::uint16_t, std::uint16_t> EphemeralPorts();

// Makes the virtual controller device usable by the signed-in person from now on (Linux:
// the uinput module loaded now and at every start, and a udev rule giving the seat's user
// access to /dev/uinput).
Result<void> SetUpControllerDevice(const Logger& log);

}  // namespace hp::platform
