#pragma once
// What socket handling is the same on every system: the BSD socket records are alike on
// Linux and in Winsock, only the calls around them differ. Private to the platform
// implementations; the interfaces speak of IPAddress and HostPort instead.

#ifdef _WIN32
#include "platform/windows/wsa_windows.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/netif.h"
#include "platform/tcp.h"

namespace hp::platform {

// False when the system's sockets can't be used: Winsock starts on first use, and may not;
// Linux's need no start.
#ifdef _WIN32
inline bool socketsReady() { return win::ensureWinsock(); }
#else
inline bool socketsReady() { return true; }
#endif

// The address of an IPv4 or IPv6 socket address; nullopt for any other family (or none).
std::optional<IPAddress> ipAddressOf(const sockaddr* sa);

// `a` and `port` as a socket address in `out`; the size to hand to the system with it.
socklen_t socketAddressOf(const IPAddress& a, std::uint16_t port, sockaddr_storage& out);

// The address a socket is bound to, as the system reports it; all empty when it can't say.
struct BoundAddress {
  int port = 0;
  std::string host;  // empty for the wildcard address ("0.0.0.0", "::")
  std::string text;  // for the log: "127.0.0.1:8770", "[::]:8770"
};
BoundAddress boundAddressOf(std::intptr_t socket);

// ---- the system's part of ListeningSocket::Listen ---------------------------------------------

// A socket on `ai`, stored in `handle` as soon as it exists (the caller closes it on every
// way out), not inherited by children, with IPv4 beside IPv6 when `everyInterface`, bound and
// listening. Sets `inUse` when the address is someone else's.
Result<void> listenOn(const addrinfo& ai, bool everyInterface, std::intptr_t& handle, bool& inUse);
// getaddrinfo's failure code as the system words it.
std::string resolveErrorText(int code);

}  // namespace hp::platform
