/*
 * Finds the private IPv4 addresses at which household devices may reach this machine, and picks
 * the default data folder. LANIPs passes the system's interfaces to filterLANIPs, which works only
 * on its argument and keeps the order given.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/text.h"
#include "app/app.h"
#include "platform/env.h"

namespace hp::app {

namespace {

// Expects four readable bytes. The mask keeps the upper half of the second byte: 31 & 0xf0 is 16
// and passes, 32 & 0xf0 is 32 and doesn't.
bool isPrivateV4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

std::vector<std::string> filterLANIPs(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback) continue;
    // Hyper-V switches, macOS tunnels and Docker bridges are not where household devices are.
    const std::string name = lower(ifc.name);
    if (name.find("vethernet") != std::string::npos || name.starts_with("utun") || name.starts_with("docker"))
      continue;
    for (const auto& a : ifc.addresses) {
      // Stays null for IPv6 addresses that carry no IPv4 address, which are then skipped.
      const std::uint8_t* v4 = nullptr;
      if (!a.v6) {
        v4 = a.bytes.data();
      } else {
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, a.bytes.begin())) v4 = a.bytes.data() + 12;
      }
      if (!v4 || !isPrivateV4(v4)) continue;
      out.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
    }
  }
  return out;
}

std::vector<std::string> LANIPs() { return filterLANIPs(platform::ListInterfaces()); }

std::string DefaultDataDir() {
  if (auto l = platform::EnvOr("LOCALAPPDATA"); !l.empty()) return (std::filesystem::path(l) / "Hearthplay").string();
  // A relative value is ignored and the choice falls through to HOME.
  if (auto x = platform::EnvOr("XDG_CONFIG_HOME"); x.starts_with('/'))
    return (std::filesystem::path(x) / "Hearthplay").string();
  if (auto h = platform::EnvOr("HOME"); !h.empty()) return (std::filesystem::path(h) / ".config" / "Hearthplay").string();
  return "hearthplay-data";
}

}  // namespace hp::app
