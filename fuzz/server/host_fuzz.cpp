// The Host check stands between a DNS-rebinding page and the API. Hosts a browser can send
// (IP literals, DNS names with an optional port and trailing dot, any letter case) are
// checked against the rule written out independently below; raw bytes must not crash and
// must not depend on letter case. The IP-literal reader is compared with the C library's.

#include <fuzzer/FuzzedDataProvider.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/server.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool libcIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool libcIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}
bool libcLoopback(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  in6_addr b{};
  if (inet_pton(AF_INET6, s.c_str(), &b) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&b)) return true;
  return IN6_IS_ADDR_V4MAPPED(&b) && b.s6_addr[12] == 127;
}

// Which names may reach the API: the PC's own, and none a page elsewhere could point at it.
bool expectedName(std::string name, const std::string& machine, const std::string& secure) {
  name = lower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (libcIPv4(name) || name == "localhost" || name == lower(secure)) return true;
  if (name.find('.') == std::string::npos) return true;
  const std::string m = lower(machine);
  if (m.empty()) return false;
  if (name == m) return true;
  for (const char* s : {"local", "lan", "home", "home.arpa", "localdomain"})
    if (name == m + "." + s) return true;
  return false;
}

std::string label(FuzzedDataProvider& in) {
  static const char* const words[] = {"den-pc", "local", "lan", "home", "arpa", "localdomain", "localhost",
                                      "pc-7f3a", "hp", "example", "evil", "com", "127", "0", "1"};
  if (in.ConsumeBool()) return words[in.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)];
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string out(in.ConsumeIntegralInRange<std::size_t>(1, 12), 'a');
  for (auto& c : out) c = alphabet[in.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string machine = in.ConsumeBool() ? "Den-PC" : "";
  const std::string secure = in.ConsumeBool() ? "pc-7f3a.hp.example" : "";
  const int mode = in.ConsumeIntegralInRange(0, 3);

  if (mode == 0) {
    // Raw bytes: no crash, letter case never matters, IP literals as the C library reads them.
    const std::string raw = in.ConsumeRemainingBytesAsString();
    const bool got = hp::server::allowedHost(raw, machine, secure);
    REQUIRE(got == hp::server::allowedHost(upper(raw), machine, secure));
    REQUIRE(got == hp::server::allowedHost(lower(raw), upper(machine), upper(secure)));
    if (raw.find('\0') == std::string::npos) {  // the C library stops at the first NUL
      REQUIRE(hp::server::isIPLiteral(raw) == (libcIPv4(raw) || libcIPv6(raw)));
      if (hp::server::isLoopbackIP(raw)) REQUIRE(libcLoopback(raw));
    }
    return 0;
  }

  std::string host;
  bool want = true;
  if (mode == 1) {
    in_addr a{};
    a.s_addr = in.ConsumeIntegral<std::uint32_t>();
    char text[INET_ADDRSTRLEN];
    host = inet_ntop(AF_INET, &a, text, sizeof text);
  } else if (mode == 2) {
    in6_addr a{};
    for (auto& b : a.s6_addr) b = in.ConsumeIntegral<std::uint8_t>();
    char text[INET6_ADDRSTRLEN];
    host = std::string("[") + inet_ntop(AF_INET6, &a, text, sizeof text) + "]";
  } else {
    const auto labels = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < labels; ++i) host += (i ? "." : "") + label(in);
    if (in.ConsumeBool()) host += '.';
    if (in.ConsumeBool()) host = upper(host);
    want = expectedName(host, machine, secure);
  }
  if (in.ConsumeBool()) host += ":" + std::to_string(in.ConsumeIntegralInRange(1, 65535));
  REQUIRE(hp::server::allowedHost(host, machine, secure) == want);
  return 0;
}
