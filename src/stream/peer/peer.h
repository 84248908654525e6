#pragma once
// The WebRTC peer of one stream. It answers the browser's offer in one round trip (no
// trickle ICE: the answer carries the gathered host candidates), sends ready-made RTP on a
// video and an audio track, and carries the data channels the browser opened. GStreamer's
// webrtcbin does the protocol work; nothing of GObject shows through this header.
//
// Callback lifetimes
// - onState, onConnected and onEnd run on the peer's own event thread, one at a time.
// - onChannelOpen runs on a GStreamer thread (webrtcbin's or SCTP's); onMessage on the SCTP
//   receiving thread; onKeyframeRequest on the video sending thread. Messages of different
//   channels may arrive concurrently.
// - Every callback is invoked through one gate: close() (and the destructor) stops new
//   callbacks from starting and waits until the ones already running have returned, then
//   tears the pipeline down. Called from inside one of this module's callbacks it cannot
//   wait for itself: it returns at once and the teardown finishes on a background thread.
//   No callback starts after close() has begun. Do not hold a lock a callback needs while
//   calling close().
// - Callbacks must not block for long: they hold up the thread that delivers media,
//   messages or state.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace hp::stream::peer {

class Peer {
 public:
  // Answers `offer`. Returns when the answer is ready: after candidate gathering completed or
  // gatherLimit passed (then with the candidates found so far); early with ctx's error.
  static hp::Result<std::unique_ptr<Peer>> create(const hp::Context& ctx, std::string_view offer, Options opts);

  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& answer() const;
  const Negotiated& negotiated() const;
  State state() const;
  // webrtcbin keeps the browser's reports to itself: nothing is known.
  LinkFigures figures() const { return {}; }

  // Sends one RTP packet as it is; payload type and SSRC must already be the negotiated ones.
  // Safe from any thread, also while or after closing (then ErrClosed).
  hp::Result<void> pushVideo(std::span<const std::uint8_t> rtp);
  hp::Result<void> pushAudio(std::span<const std::uint8_t> rtp);

  // Sends a text message on the "status" channel; ErrNoChannel before it opened.
  hp::Result<void> sendStatus(std::string_view text);

  // Ends the connection; see the callback notes at the top. Idempotent.
  void close();

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Loads the WebRTC elements and makes the DTLS certificate, which the first peer of a process
// would otherwise spend up to a second on. Call once at start; later calls return at once.
hp::Result<void> warmUp();

}  // namespace hp::stream::peer
