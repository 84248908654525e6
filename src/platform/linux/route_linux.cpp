/*
 * Learns which local address the kernel would use to reach a destination, by connecting a socket
 * to it and reading back the socket's own end.
 */
#include <cerrno>

#include "platform/linux/unique_fd.h"
#include "platform/route.h"
#include "platform/sockets.h"

namespace hp::platform {

Result<IPAddress> SourceAddressToward(const IPAddress& to, std::uint16_t port) {
  sockaddr_storage remote{};
  const socklen_t remoteLen = socketAddressOf(to, port, remote);
  // Connecting a datagram socket only asks the routing table; nothing goes on the wire.
  UniqueFd fd(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errnoError("route: socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0)
    return fail(errnoError("route: connect", errno));
  sockaddr_storage local{};
  // On entry this must hold the buffer's size; getsockname overwrites it with the length of the
  // address it stored.
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return fail(errnoError("route: local address", errno));
  auto out = ipAddressOf(reinterpret_cast<const sockaddr*>(&local));
  if (!out) return fail("route: local address of an unknown kind");
  return *out;
}

}  // namespace hp::platform
