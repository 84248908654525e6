#include "platform/windows/wsa_windows.h"

#include <memory>
#include <utility>

#include "platform/tcp.h"
#include "platform/windows/win.h"

namespace hp::platform {
namespace {

std::string ipText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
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
  if (!win::ensureWinsock()) return failf("listen on {}: winsock did not start", addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = hp.host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && hp.host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) return fail(win::windowsError(fmt::format("listen on {}", addr), static_cast<DWORD>(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> res(found);

  Error lastErr("no usable address");
  bool inUse = false;
  for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    // Not inheritable: a child started later must not keep the port open.
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastErr = win::windowsError("socket", static_cast<DWORD>(::WSAGetLastError()));
      continue;
    }
    ListeningSocket l;
    l.handle_ = static_cast<std::intptr_t>(s);
    // Windows' SO_REUSEADDR would let another program take the port from under us; the
    // exclusive form refuses that instead.
    BOOL one = TRUE;
    DWORD zero = 0;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (ai->ai_family == AF_INET6 && hp.host.empty())
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, 512) != 0) {
      const int e = ::WSAGetLastError();
      if (e == WSAEADDRINUSE || e == WSAEACCES) inUse = true;
      lastErr = win::windowsError("bind", static_cast<DWORD>(e));
      continue;  // `l` closes the socket
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    l.port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    const std::string ip = ipText(ss);
    if (ip != "0.0.0.0" && ip != "::") l.boundHost_ = ip;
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

std::intptr_t ListeningSocket::release() { return std::exchange(handle_, -1); }

void ListeningSocket::close() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(std::exchange(handle_, -1)));
}

}  // namespace hp::platform
