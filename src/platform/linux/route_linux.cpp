/*
 * Finds the local address the kernel would send from to reach a given address and port, and turns
 * addresses into text. The v6 flag steers both: it picks the socket family and how many of the
 * stored bytes count, 4 for IPv4 and 16 for IPv6.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/unique_fd.h"
#include "platform/route.h"

namespace hp::platform {

Result<IPAddress> SourceAddressToward(const IPAddress& to, std::uint16_t port) {
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  if (!to.v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&remote);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    // The address bytes are copied unchanged because they are already in network order; only the
    // port needs htons.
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
  UniqueFd fd(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errnoError("route: socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0)
    return fail(errnoError("route: connect", errno));
  // The connect made the kernel choose a source address for this socket, so getsockname can read
  // it back.
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return fail(errnoError("route: local address", errno));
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
  // Sized for the longest IPv6 text, which also covers IPv4; a failed conversion yields an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace hp::platform
