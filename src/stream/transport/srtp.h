#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) on libsrtp2, one session per direction with the keys
// the DTLS handshake exported. Packets are protected and opened in place: the caller's
// buffer holds the packet and has room for the trailer, so nothing is copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "stream/transport/dtls.h"

namespace hp::stream::transport {

inline const Error ErrSrtpRefused = Error::fixed("srtp: packet refused");

class SrtpSession {
 public:
  // At most this many bytes are added by protection (tag, SRTCP index).
  static constexpr std::size_t MaxOverhead = 32;

  // What we send: protected with our half of the keys, any SSRC, and a packet may be
  // protected again with the same sequence number (a retransmission answering a NACK).
  static Result<std::unique_ptr<SrtpSession>> sender(const SrtpKeys& keys);
  // What the browser sends: opened with its half, replays refused.
  static Result<std::unique_ptr<SrtpSession>> receiver(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // `buf` holds a packet in its first `len` bytes; the result is the new length.
  // Protecting needs len + MaxOverhead <= buf.size(). Not safe for concurrent use.
  Result<std::size_t> protectRtp(std::span<std::uint8_t> buf, std::size_t len);
  Result<std::size_t> protectRtcp(std::span<std::uint8_t> buf, std::size_t len);
  // ErrSrtpRefused for a packet that fails authentication or is a replay.
  Result<std::size_t> unprotectRtp(std::span<std::uint8_t> buf, std::size_t len);
  Result<std::size_t> unprotectRtcp(std::span<std::uint8_t> buf, std::size_t len);

  struct Impl;

 private:
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hp::stream::transport
