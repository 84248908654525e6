#include "platform/tcp.h"

#include <charconv>
#include <memory>
#include <utility>

#include "platform/sockets.h"

namespace hp::platform {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return failf("address {}: {}", addr, why); };
  HostPort hp;
  std::string_view portText;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port");
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    hp.host = std::string(addr.substr(0, colon));
    // "::1:80" is cut into "::1" and "80"; the colon left in the host marks an IPv6 address
    // without brackets, which is refused as ambiguous.
    if (hp.host.find(':') != std::string::npos) return bad("too many colons");
    portText = addr.substr(colon + 1);
  }
  int port = -1;
  // from_chars stops at the first character that is no digit, so p must also reach the end: "80x"
  // yields 80 but is refused.
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535)
    return bad("invalid port");
  hp.port = port;
  return hp;
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) ::freeaddrinfo(a);
  }
};

}  // namespace

Result<ListeningSocket> ListeningSocket::Listen(std::string_view addr) {
  HP_TRY(HostPort hp, splitHostPort(addr));
  if (!socketsReady()) return failf("listen on {}: winsock did not start", addr);
  const bool everyInterface = hp.host.empty();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = everyInterface ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(everyInterface ? nullptr : hp.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && everyInterface) {  // no IPv6 on this machine: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) return failf("listen on {}: {}", addr, resolveErrorText(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> res(found);

  Error lastErr("no usable address");
  bool inUse = false;
  for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    ListeningSocket l;
    if (auto r = listenOn(*ai, everyInterface, l.handle_, inUse); !r) {
      lastErr = r.error();
      continue;  // `l` closes the socket
    }
    BoundAddress b = boundAddressOf(l.handle_);
    l.port_ = b.port;
    l.boundHost_ = std::move(b.host);
    l.addr_ = std::move(b.text);
    return l;
  }
  if (inUse) return fail(ErrPortInUse.withSuffix(addr));
  return fail(lastErr.wrap(fmt::format("listen on {}", addr)));
}

// close() is the system's.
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

}  // namespace hp::platform
