// The session's connection on the GStreamer peer.
#include "platform/netif.h"
#include "stream/peer/peer.h"
#include "stream/stream.h"

namespace hp::stream {
namespace {

// An interface other devices could reach this PC on.
bool hasNetworkAddress() {
  for (const auto& i : platform::ListInterfaces())
    if (i.up && !i.loopback && !i.addresses.empty()) return true;
  return false;
}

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
  VideoCodec videoCodec() const override {
    return p_->negotiated().videoCodec == peer::CodecVP8 ? VideoCodec::VP8 : VideoCodec::H264;
  }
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
  return [log](const Context& ctx, const PeerRequest& req, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
    peer::Options o;
    o.log = log;
    if (req.fromThisPC) {
      o.localAddresses = {"127.0.0.1"};
    } else if (!hasNetworkAddress()) {
      // Gathering would find nothing and the browser would get an answer it can't reach.
      return fail(ErrNoNetwork);
    }
    o.onConnected = std::move(ev.onConnected);
    o.onEnd = std::move(ev.onEnd);
    o.onChannelOpen = std::move(ev.onChannelOpen);
    o.onMessage = std::move(ev.onMessage);
    HP_TRY(auto p, peer::Peer::create(ctx, req.offer, std::move(o)));
    return std::unique_ptr<PeerConn>(new WebRTCConn(std::move(p)));
  };
}

}  // namespace hp::stream
