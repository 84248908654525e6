#pragma once
// The WebRTC peer of one stream on our own transport: ICE-lite on one UDP port, DTLS as the
// passive side with the offer's fingerprint checked, SRTP/SRTCP for the pump's ready-made RTP,
// SCTP data channels, and the RTCP a sender owes (sender reports, NACKs answered from what
// went out in the last second, key-frame requests passed on). It takes the same options and
// gives the same answers as the webrtcbin peer, so the session uses either.
//
// Threads
// - Every peer's socket, timers, DTLS, SCTP and RTCP work run on one I/O loop (loop.h), shared
//   by all peers of the process unless create() is given another.
// - Media does not go through the loop: pushVideo/pushAudio protect and send the packet on the
//   caller's thread (the pump's), without waiting for room in the socket.
//
// Callback lifetimes
// - Every callback runs on the loop, one at a time (of all its peers).
// - close() (and the destructor) stops new callbacks from starting, waits until a running
//   one has returned, and has the loop say goodbye to the browser (SCTP abort, DTLS
//   close_notify) and close the socket. Called on the loop (inside a callback of this peer or
//   of another) it cannot wait: it returns at once and the teardown finishes on a background
//   thread. No callback starts after close() has begun. Do not hold a lock a callback needs
//   while calling close().
// - Callbacks must not block for long: they hold up every peer's messages and state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace hp::stream::transport {

class Loop;

class Peer {
 public:
  // Answers `offer` with host candidates on opts.localAddresses (which must name at least
  // one address); returns at once, as there is nothing to gather.
  static Result<std::unique_ptr<Peer>> create(const Context& ctx, std::string_view offer, peer::Options opts);
  // The same on `loop` (null: the process's shared one).
  static Result<std::unique_ptr<Peer>> create(const Context& ctx, std::string_view offer, peer::Options opts,
                                              std::shared_ptr<Loop> loop);

  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& answer() const;
  const peer::Negotiated& negotiated() const;
  peer::State state() const;
  // What the browser's receiver reports and congestion feedback say about the path so far.
  peer::LinkFigures figures() const;

  // Sends one RTP packet as it is (payload type and SSRC already the negotiated ones),
  // encrypted. Safe from any thread; peer::ErrClosed once closing. Before the connection is
  // up the packet is dropped. The packet is copied once, into the send history's memory.
  Result<void> pushVideo(std::span<const std::uint8_t> rtp);
  Result<void> pushAudio(std::span<const std::uint8_t> rtp);

  // Without that copy: the packet lies at the start of `buffer` (size bytes), followed by
  // room for the SRTP trailer, and is protected and sent where it lies, so `buffer` changes.
  // For video the buffer should be videoBuffer(): the pump receives the packet straight into
  // it and the history keeps it there for repairs. One video sender at a time.
  Result<void> pushVideo(std::span<std::uint8_t> buffer, std::size_t size);
  Result<void> pushAudio(std::span<std::uint8_t> buffer, std::size_t size);
  // The buffer for the next video packet (SendHistory::BufferBytes of room); the same one
  // until a packet in it was pushed. Valid while the peer lives; empty once it is closing.
  std::span<std::uint8_t> videoBuffer();

  // A text message on the "status" channel; peer::ErrNoChannel before it opened.
  Result<void> sendStatus(std::string_view text);

  // Ends the connection; see the callback notes at the top. Idempotent.
  void close();

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Makes the DTLS certificate every peer of this process answers with (costly enough that
// the first stream should not wait for it). Later calls return at once.
Result<void> warmUp();

}  // namespace hp::stream::transport
