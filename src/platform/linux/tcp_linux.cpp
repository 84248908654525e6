/*
 * Opens a listening TCP socket from a host and port text and owns its descriptor until it is
 * closed, released or moved away. Listen tries the resolved addresses in turn, keeps the first
 * that binds and listens, then records the address and port the kernel reports for it. A handle of
 * -1 means nothing is owned, so closing again does nothing.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/tcp.h"

namespace hp::platform {

namespace {

std::string ipText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) ::freeaddrinfo(a);
  }
};

}  // namespace

Result<ListeningSocket> ListeningSocket::Listen(std::string_view addr) {
  HP_TRY(HostPort hp, splitHostPort(addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // Without a host, IPv6 is asked for first: its wildcard socket, with IPV6_V6ONLY switched off
  // below, accepts IPv4 connections too.
  hints.ai_family = hp.host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && hp.host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) return failf("listen on {}: {}", addr, gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> res(found);

  // Holds the latest failure only, but a port in use on any of the addresses takes precedence over
  // it at the end.
  Error lastErr("no usable address");
  bool inUse = false;
  for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errnoError("socket", errno);
      continue;
    }
    ListeningSocket l;
    l.handle_ = fd;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && hp.host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      const int e = errno;
      if (e == EADDRINUSE) inUse = true;
      lastErr = errnoError("bind", e);
      continue;  // `l` closes the socket
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read from the bound socket rather than from the request: for port 0 the kernel picks a free
    // one.
    l.port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    const std::string ip = ipText(ss);
    // A wildcard address names no particular host, so boundHost_ is left unset for it.
    if (ip != "0.0.0.0" && ip != "::") l.boundHost_ = ip;
    // IPv6 text needs brackets to keep its colons apart from the port: "::1" with port 8080
    // becomes "[::1]:8080".
    l.addr_ = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(l.port_);
    return l;
  }
  if (inUse) return fail(ErrPortInUse.withSuffix(addr));
  return fail(lastErr.wrap(fmt::format("listen on {}", addr)));
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      port_(other.port_),
      boundHost_(std::move(other.boundHost_)),
      addr_(std::move(other.addr_)) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    port_ = other.port_;
    boundHost_ = std::move(other.boundHost_);
    addr_ = std::move(other.addr_);
  }
  return *this;
}

ListeningSocket::~ListeningSocket() { close(); }

// Hands the descriptor to the caller, who must close it; the port and address texts stay readable
// here.
std::intptr_t ListeningSocket::release() { return std::exchange(handle_, -1); }

void ListeningSocket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace hp::platform
