// The session's connection on our own transport, and the choice between it and webrtcbin.
#include "core/text.h"
#include "platform/env.h"
#include "platform/netif.h"
#include "stream/stream.h"
#include "stream/transport/endpoint.h"
#include "stream/transport/peer.h"

namespace hp::stream {
namespace {

// Where other devices reach this PC: the addresses of the interfaces that are up, loopback
// and link-local IPv6 left out (the latter needs an interface zone no candidate carries).
std::vector<std::string> networkAddresses() {
  std::vector<std::string> out;
  for (const auto& i : platform::ListInterfaces()) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addresses) {
      if (a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) continue;
      transport::Endpoint e;
      e.v6 = a.v6;
      e.ip = a.bytes;
      out.push_back(e.address());
    }
  }
  return out;
}

std::uint8_t extId(int id) { return id > 0 && id < 256 ? static_cast<std::uint8_t>(id) : 0; }

class OwnConn : public PeerConn {
 public:
  explicit OwnConn(std::unique_ptr<transport::Peer> p) : p_(std::move(p)) {}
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
  std::unique_ptr<transport::Peer> p_;
};

}  // namespace

PeerFactory ownPeers(Logger log) {
  return [log](const Context& ctx, const PeerRequest& req, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
    peer::Options o;
    o.log = log;
    o.localAddresses = req.fromThisPC ? std::vector<std::string>{"127.0.0.1"} : networkAddresses();
    // The browser would get an answer it can't reach.
    if (o.localAddresses.empty()) return fail(ErrNoNetwork);
    o.onConnected = std::move(ev.onConnected);
    o.onEnd = std::move(ev.onEnd);
    o.onChannelOpen = std::move(ev.onChannelOpen);
    o.onMessage = std::move(ev.onMessage);
    HP_TRY(auto p, transport::Peer::create(ctx, req.offer, std::move(o)));
    return std::unique_ptr<PeerConn>(new OwnConn(std::move(p)));
  };
}

PeerKind peerKindFromEnv() {
  std::string v = lower(platform::EnvOr(PeerSettingVar));
  if (v == "own") return PeerKind::Own;
  if (v == "webrtcbin") return PeerKind::Webrtcbin;
  return PeerKind::Own;
}

PeerFactory chosenPeers(PeerKind kind, Logger log) {
  log.info("webrtc peer", {{"peer", kind == PeerKind::Own ? "own" : "webrtcbin"}});
  return kind == PeerKind::Own ? ownPeers(log) : webrtcPeers(log);
}

Result<void> warmUpChosenPeers(PeerKind kind) {
  return kind == PeerKind::Own ? transport::warmUp() : warmUpPeers();
}

}  // namespace hp::stream
