#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "app/app.h"

namespace hp::app {

namespace {

bool isPrivateV4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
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
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l) return (std::filesystem::path(l) / "Hearthplay").string();
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    return (std::filesystem::path(x) / "Hearthplay").string();
  if (const char* h = std::getenv("HOME"); h && *h) return (std::filesystem::path(h) / ".config" / "Hearthplay").string();
  return "hearthplay-data";
}

Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return failf("address {}: {}", addr, why); };
  HostPort hp;
  std::string_view portText;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port");
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons");
    portText = addr.substr(colon + 1);
  }
  int port = -1;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535)
    return bad("invalid port");
  hp.port = port;
  return hp;
}

}  // namespace hp::app
