/*
 * Finds the local address the system would use to reach a remote one, by connecting a datagram
 * socket to it and asking that socket for its own address. Winsock has to be started first, and a
 * failure at any step comes back as an error prefixed with "route:".
 */
#include "platform/route.h"
#include "platform/sockets.h"
#include "platform/windows/win.h"

namespace hp::platform {

Result<IPAddress> SourceAddressToward(const IPAddress& to, std::uint16_t port) {
  if (!win::ensureWinsock()) return fail("route: winsock did not start");
  sockaddr_storage remote{};
  const int remoteLen = socketAddressOf(to, port, remote);
  // Connecting a datagram socket only asks the routing table; nothing goes on the wire.
  const SOCKET s = ::WSASocketW(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(win::windowsError("route: socket", static_cast<DWORD>(::WSAGetLastError())));
  // The returned error is built before this destructor runs, so closesocket cannot disturb the
  // WSAGetLastError code read for the messages below.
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
  auto out = ipAddressOf(reinterpret_cast<const sockaddr*>(&local));
  if (!out) return fail("route: local address of an unknown kind");
  return *out;
}

}  // namespace hp::platform
