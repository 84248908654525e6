#pragma once
// A UDP transport address as plain bytes, so the protocol code needs no socket headers and
// reads the same on every system.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hp::stream::transport {

struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, the rest stay 0
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;

  static Endpoint ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    Endpoint e;
    for (int i = 0; i < 4; ++i) e.ip[i] = a[i];
    e.port = port;
    return e;
  }
  // Dotted IPv4 or colon-separated IPv6 text ("::" shortening allowed); nullopt otherwise.
  static std::optional<Endpoint> parse(std::string_view address, std::uint16_t port);
  // "1.2.3.4" or the full eight groups of an IPv6 address in lower-case hex.
  std::string address() const;
  // "1.2.3.4:5" or "[a:b::]:5".
  std::string toString() const;
};

}  // namespace hp::stream::transport
