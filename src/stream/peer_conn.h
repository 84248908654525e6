/*
 * Puts a peer object behind the PeerConn interface by forwarding calls to the peer it owns. Track
 * parameters, the baseline flag and the codec are read from the peer's negotiated result on every
 * call, so nothing is cached here. Sending has two paths, picked at compile time: a peer with a
 * send buffer of its own gets that buffer back with a length, while another peer gets a plain
 * packet. Results of media sends pass through one error translation on the way out.
 */
#pragma once
// Private to the stream module: the session's connection on either WebRTC peer. Both peers
// take the same options and report the same negotiation, so one adapter serves them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"
#include "stream/stream.h"

namespace hp::stream::detail {

// Ids 1 to 255 pass unchanged and everything else becomes 0. Without the range test the cast would
// wrap: 257 would come out as 1, a different id.
inline std::uint8_t extId(int id) { return id > 0 && id < 256 ? static_cast<std::uint8_t>(id) : 0; }

// The options a session's request and events give a peer; the caller picks the addresses.
inline peer::Options peerOptions(Logger log, PeerEvents ev) {
  peer::Options o;
  o.log = std::move(log);
  o.onConnected = std::move(ev.onConnected);
  o.onEnd = std::move(ev.onEnd);
  o.onChannelOpen = std::move(ev.onChannelOpen);
  o.onMessage = std::move(ev.onMessage);
  o.onKeyframeRequest = std::move(ev.onKeyframeRequest);
  return o;
}

template <class Peer>
class PeerConnOn final : public PeerConn {
 public:
  // `p` must not be null: the methods dereference it without a test.
  explicit PeerConnOn(std::unique_ptr<Peer> p) : p_(std::move(p)) {}
  const std::string& answer() const override { return p_->answer(); }
  RtpTrackParams videoTrack() const override {
    const auto& n = p_->negotiated();
    return {static_cast<std::uint8_t>(n.videoPT), n.videoSSRC, 90000, extId(n.playoutID), extId(n.videoTransportCCID)};
  }
  RtpTrackParams audioTrack() const override {
    const auto& n = p_->negotiated();
    return {static_cast<std::uint8_t>(n.audioPT), n.audioSSRC, 48000, 0, extId(n.audioTransportCCID)};
  }
  bool baseline() const override { return p_->negotiated().baseline; }
  // VP8 is the one value tested for; whatever else the peer reports comes out as H264.
  VideoCodec videoCodec() const override {
    return p_->negotiated().videoCodec == peer::CodecVP8 ? VideoCodec::VP8 : VideoCodec::H264;
  }
  Result<void> pushVideo(std::span<const std::uint8_t> rtp) override { return closedPipe(p_->pushVideo(rtp)); }
  Result<void> pushAudio(std::span<const std::uint8_t> rtp) override { return closedPipe(p_->pushAudio(rtp)); }
  std::span<std::uint8_t> videoBuffer() override {
    if constexpr (sendsInPlace) return p_->videoBuffer();
    return {};
  }
  // `size` counts the bytes used at the front of `buf`. On the fallback path it must not exceed
  // buf.size(), as std::span::first requires.
  Result<void> sendVideo(std::span<std::uint8_t> buf, std::size_t size) override {
    if constexpr (sendsInPlace) return closedPipe(p_->pushVideo(buf, size));
    return pushVideo(buf.first(size));
  }
  Result<void> sendAudio(std::span<std::uint8_t> buf, std::size_t size) override {
    if constexpr (sendsInPlace) return closedPipe(p_->pushAudio(buf, size));
    return pushAudio(buf.first(size));
  }
  Result<void> sendStatus(std::string_view text) override { return p_->sendStatus(text); }
  peer::LinkFigures link() const override { return p_->figures(); }
  void close() override { p_->close(); }

 private:
  // Looks at the video calls only, yet sendAudio branches on it too, so a peer that has both must
  // also offer pushAudio(buf, size) or the class won't compile.
  static constexpr bool sendsInPlace = requires(Peer& p, std::span<std::uint8_t> b) {
    p.videoBuffer();
    p.pushVideo(b, std::size_t{0});
  };
  static Result<void> closedPipe(Result<void> r) {
    if (!r && is(r.error(), peer::ErrClosed)) return fail(ErrClosedPipe);
    return r;
  }
  std::unique_ptr<Peer> p_;
};

}  // namespace hp::stream::detail
