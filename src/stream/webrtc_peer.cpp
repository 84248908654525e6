// The session's connection on the GStreamer peer.
#include "stream/peer/peer.h"
#include "stream/stream.h"

namespace hp::stream {
namespace {

std::uint8_t extId(int id) { return id > 0 && id < 256 ? static_cast<std::uint8_t>(id) : 0; }

class WebRTCConn : public PeerConn {
 public:
  explicit WebRTCConn(std::unique_ptr<peer::Peer> p) : p_(std::move(p)) {}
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
  Result<void> pushVideo(std::span<const std::uint8_t> rtp) override { return closedPipe(p_->pushVideo(rtp)); }
  Result<void> pushAudio(std::span<const std::uint8_t> rtp) override { return closedPipe(p_->pushAudio(rtp)); }
  Result<void> sendStatus(std::string_view text) override { return p_->sendStatus(text); }
  void close() override { p_->close(); }

 private:
  static Result<void> closedPipe(Result<void> r) {
    if (!r && is(r.error(), peer::ErrClosed)) return fail(ErrClosedPipe);
    return r;
  }
  std::unique_ptr<peer::Peer> p_;
};

}  // namespace

Result<void> warmUpPeers() { return peer::warmUp(); }

PeerFactory webrtcPeers(Logger log) {
  return [log](const Context& ctx, std::string_view offer, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
    peer::Options o;
    o.log = log;
    o.onConnected = std::move(ev.onConnected);
    o.onEnd = std::move(ev.onEnd);
    o.onChannelOpen = std::move(ev.onChannelOpen);
    o.onMessage = std::move(ev.onMessage);
    HP_TRY(auto p, peer::Peer::create(ctx, offer, std::move(o)));
    return std::unique_ptr<PeerConn>(new WebRTCConn(std::move(p)));
  };
}

}  // namespace hp::stream
