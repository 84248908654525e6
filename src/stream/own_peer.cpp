// The session's connection on our own transport, and the choice between it and webrtcbin.
#include "core/text.h"
#include "platform/env.h"
#include "platform/netif.h"
#include "stream/peer_conn.h"
#include "stream/stream.h"
#include "stream/transport/endpoint.h"
#include "stream/transport/loop.h"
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

}  // namespace

PeerFactory ownPeers(Logger log) {
  // Every stream's peer runs on this one loop, which stays as long as the factory (the stream
  // manager) does, and a peer still closing after that.
  auto loop = transport::Loop::shared();
  return [log, loop](const Context& ctx, const PeerRequest& req, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
    peer::Options o = detail::peerOptions(log, std::move(ev));
    o.localAddresses = req.fromThisPC ? std::vector<std::string>{"127.0.0.1"} : networkAddresses();
    // The browser would get an answer it can't reach.
    if (o.localAddresses.empty()) return fail(ErrNoNetwork);
    HP_TRY(auto p, transport::Peer::create(ctx, req.offer, std::move(o), loop));
    return std::unique_ptr<PeerConn>(new detail::PeerConnOn<transport::Peer>(std::move(p)));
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
