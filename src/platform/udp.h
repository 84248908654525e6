#pragma once
// A UDP socket on the loopback address, for receiving what a child process sends (FFmpeg's
// RTP output) and, in benchmarks and tests, for sending to one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

namespace hp::platform {

inline const Error ErrSocketClosed = Error::fixed("udp: socket closed");

class LoopbackUDP {
 public:
  // Bound to 127.0.0.1 on a port the system picks, with a receive buffer of at least
  // `receiveBufferBytes` where the system allows it.
  static Result<std::unique_ptr<LoopbackUDP>> open(std::size_t receiveBufferBytes);
  virtual ~LoopbackUDP() = default;

  virtual int port() const = 0;
  // Waits for one datagram and returns its full length, which is larger than `buf` when it
  // did not fit (the rest is lost). ErrSocketClosed once shutdown() was called.
  virtual Result<std::size_t> receive(std::span<std::uint8_t> buf) = 0;
  virtual Result<void> sendTo(int port, std::span<const std::uint8_t> data) = 0;
  // Wakes a receive() waiting on another thread; every later receive() fails.
  virtual void shutdown() = 0;
};

}  // namespace hp::platform
