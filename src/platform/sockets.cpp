// The parts of socket handling that are the same on every system.
#ifdef _WIN32
#include "platform/windows/wsa_windows.h"
using NativeSocket = SOCKET;
#else
#include <arpa/inet.h>
using NativeSocket = int;
#endif

#include <cstring>

#include "platform/route.h"
#include "platform/sockets.h"

namespace hp::platform {

std::optional<IPAddress> ipAddressOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPAddress a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

socklen_t socketAddressOf(const IPAddress& a, std::uint16_t port, sockaddr_storage& out) {
  out = {};
  if (!a.v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

BoundAddress boundAddressOf(std::intptr_t socket) {
  BoundAddress b;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(static_cast<NativeSocket>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return b;
  const auto* local = reinterpret_cast<const sockaddr*>(&ss);
  const auto ip = ipAddressOf(local);
  if (!ip) return b;
  b.port = ntohs(ip->v6 ? reinterpret_cast<const sockaddr_in6*>(local)->sin6_port
                        : reinterpret_cast<const sockaddr_in*>(local)->sin_port);
  const std::string text = FormatIPAddress(*ip);
  if (text != "0.0.0.0" && text != "::") b.host = text;
  b.text = (ip->v6 ? "[" + text + "]" : text) + ":" + std::to_string(b.port);
  return b;
}

std::string FormatIPAddress(const IPAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  const std::string s(text);
  IPAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace hp::platform
