#include "platform/windows/wsa_windows.h"

#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/udp.h"
#include "platform/windows/win.h"

namespace hp::platform {
namespace {

Error wsaError(std::string_view what) { return win::windowsError(what, static_cast<DWORD>(::WSAGetLastError())); }

class WinLoopbackUDP : public LoopbackUDP {
 public:
  WinLoopbackUDP(SOCKET s, int port) : s_(s), port_(port) {}
  ~WinLoopbackUDP() override { ::closesocket(s_); }

  int port() const override { return port_; }

  Result<std::size_t> receive(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return fail(ErrSocketClosed);
      // Into a buffer that holds any datagram, so a cut one is still reported at its full
      // length (Winsock itself only says "too long").
      const int n = ::recv(s_, whole_, sizeof whole_, 0);
      const int e = n < 0 ? ::WSAGetLastError() : 0;
      // The wake-up datagram of shutdown(), or a failure because of it.
      if (closed_.load(std::memory_order_acquire)) return fail(ErrSocketClosed);
      if (n >= 0) {
        std::memcpy(buf.data(), whole_, std::min(buf.size(), static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
      // An earlier send to a port nobody listened on comes back as a reset; not ours to fail on.
      if (e == WSAECONNRESET) continue;
      return fail(win::windowsError("udp: receive", static_cast<DWORD>(e)));
    }
  }

  Result<void> sendTo(int port, std::span<const std::uint8_t> data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
      return fail(wsaError("udp: send"));
    return ok();
  }

  void shutdown() override {
    closed_.store(true, std::memory_order_release);
    // Winsock does not wake a blocked recv() on shutdown(); a datagram to ourselves does.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<std::uint16_t>(port_));
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char wake = 0;
    ::sendto(s_, &wake, 0, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
    ::shutdown(s_, SD_BOTH);
  }

 private:
  SOCKET s_;
  int port_;
  std::atomic<bool> closed_{false};
  char whole_[65536];  // receive() is called from one thread at a time
};

}  // namespace

Result<std::unique_ptr<LoopbackUDP>> LoopbackUDP::open(std::size_t receiveBufferBytes) {
  if (!win::ensureWinsock()) return fail("udp: winsock did not start");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(wsaError("udp: socket"));
  auto closeOnError = [s](const char* what) {
    Error e = wsaError(what);
    ::closesocket(s);
    return fail(std::move(e));
  };
  // An ICMP "port unreachable" for an earlier send would otherwise fail the next receive.
  BOOL no = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &no, sizeof no, nullptr, 0, &ret, nullptr, nullptr);
  int size = static_cast<int>(receiveBufferBytes);
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) != 0)
    return closeOnError("udp: receive buffer");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return closeOnError("udp: bind");
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return closeOnError("udp: local address");
  return std::unique_ptr<LoopbackUDP>(new WinLoopbackUDP(s, ntohs(addr.sin_port)));
}

}  // namespace hp::platform
