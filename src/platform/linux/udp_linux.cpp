/*
 * Wraps one descriptor bound to 127.0.0.1. open() creates, sizes and binds it and only then hands
 * it to a LinuxLoopbackUDP, whose destructor closes it. receive() and shutdown() may run on
 * different threads and share closed_, which tells a receive() woken by shutdown() from one that
 * got an empty datagram. The destructor does not wait for a running receive(), so the thread
 * calling it has to be finished first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/udp.h"

namespace hp::platform {
namespace {

class LinuxLoopbackUDP : public LoopbackUDP {
 public:
  LinuxLoopbackUDP(int fd, int port) : fd_(fd), port_(port) {}
  ~LinuxLoopbackUDP() override { ::close(fd_); }

  int port() const override { return port_; }

  Result<std::size_t> receive(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return fail(ErrSocketClosed);
      // With MSG_TRUNC the result is the datagram's real length, not the bytes copied: 2000 bytes
      // read into a 1600-byte buf give 2000. Check it against buf.size() before using it as a
      // count of valid bytes.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 && closed_.load(std::memory_order_acquire)) return fail(ErrSocketClosed);
      if (n == 0) return std::size_t{0};  // an empty datagram
      if (errno == EINTR) continue;
      return fail(errnoError("udp: receive", errno));
    }
  }

  Result<void> sendTo(int port, std::span<const std::uint8_t> data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) return ok();
      if (errno == EINTR) continue;
      return fail(errnoError("udp: send", errno));
    }
  }

  void shutdown() override {
    // Set before the socket is shut down: in the other order a woken recv() could return 0 while
    // the flag is still false and pass for an empty datagram.
    closed_.store(true, std::memory_order_release);
    // On Linux this wakes a recv() blocked on the datagram socket (it returns 0).
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<LoopbackUDP>> LoopbackUDP::open(std::size_t receiveBufferBytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("udp: socket", errno));
  // The error number comes in as an argument, so errno is read before close() can overwrite it.
  auto closeOnError = [fd](const char* what, int err) {
    ::close(fd);
    return fail(errnoError(what, err));
  };
  int size = static_cast<int>(receiveBufferBytes);
  // The forced variant passes the system's cap when we may; otherwise take what is allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    return closeOnError("udp: receive buffer", errno);
  // sin_port stays 0, which asks the kernel for a free port; getsockname() below reads back the
  // one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return closeOnError("udp: bind", errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return closeOnError("udp: local address", errno);
  return std::unique_ptr<LoopbackUDP>(new LinuxLoopbackUDP(fd, ntohs(addr.sin_port)));
}

}  // namespace hp::platform
