/*
 * Splits an address by hand: a leading '[' selects the IPv6 form, anything else is cut at its last
 * colon, and both branches leave portText for one shared check.
 */
#include "platform/tcp.h"

#include <charconv>

namespace hp::platform {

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
    // "::1:80" is cut into "::1" and "80"; the colon left in the host marks an IPv6 address
    // without brackets, which is refused as ambiguous.
    if (hp.host.find(':') != std::string::npos) return bad("too many colons");
    portText = addr.substr(colon + 1);
  }
  int port = -1;
  // from_chars stops at the first character that is no digit, so p must also reach the end: "80x"
  // yields 80 but is refused.
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535)
    return bad("invalid port");
  hp.port = port;
  return hp;
}

}  // namespace hp::platform
