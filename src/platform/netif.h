#pragma once
// The machine's network interfaces, as the operating system reports them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hp::platform {

struct IPAddress {
  bool v6 = false;                  // false: the first 4 bytes hold an IPv4 address
  std::array<std::uint8_t, 16> bytes{};
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IPAddress> addresses;  // in the order the system lists them
};

// Interfaces in system order; a failure yields fewer (or no) entries, never an error.
std::vector<NetInterface> ListInterfaces();

// An address in its text form ("192.168.1.20", "fe80::1"), as the system reads it; nullopt
// for anything else.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

}  // namespace hp::platform
