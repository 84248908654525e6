#include "platform/windows/wsa_windows.h"

#include <cstring>

#include "platform/route.h"
#include "platform/windows/win.h"

namespace hp::platform {

Result<IPAddress> SourceAddressToward(const IPAddress& to, std::uint16_t port) {
  if (!win::ensureWinsock()) return fail("route: winsock did not start");
  sockaddr_storage remote{};
  int remoteLen = 0;
  if (!to.v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&remote);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, to.bytes.data(), 4);
    remoteLen = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&remote);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, to.bytes.data(), 16);
    remoteLen = sizeof(sockaddr_in6);
  }
  // Connecting a datagram socket only asks the routing table; nothing goes on the wire.
  const SOCKET s = ::WSASocketW(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(win::windowsError("route: socket", static_cast<DWORD>(::WSAGetLastError())));
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0)
    return fail(win::windowsError("route: connect", static_cast<DWORD>(::WSAGetLastError())));
  sockaddr_storage local{};
  int localLen = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return fail(win::windowsError("route: local address", static_cast<DWORD>(::WSAGetLastError())));
  IPAddress out;
  if (local.ss_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
  } else {
    return fail("route: local address of an unknown kind");
  }
  return out;
}

std::string FormatIPAddress(const IPAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace hp::platform
