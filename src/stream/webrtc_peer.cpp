// The session's connection on the GStreamer peer.
#include "platform/netif.h"
#include "stream/peer/peer.h"
#include "stream/peer_conn.h"
#include "stream/stream.h"

namespace hp::stream {
namespace {

// An interface other devices could reach this PC on.
bool hasNetworkAddress() {
  for (const auto& i : platform::ListInterfaces())
    if (i.up && !i.loopback && !i.addresses.empty()) return true;
  return false;
}

}  // namespace

Result<void> warmUpPeers() { return peer::warmUp(); }

PeerFactory webrtcPeers(Logger log) {
  return [log](const Context& ctx, const PeerRequest& req, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
    peer::Options o = detail::peerOptions(log, std::move(ev));
    if (req.fromThisPC) {
      o.localAddresses = {"127.0.0.1"};
    } else if (!hasNetworkAddress()) {
      // Gathering would find nothing and the browser would get an answer it can't reach.
      return fail(ErrNoNetwork);
    }
    HP_TRY(auto p, peer::Peer::create(ctx, req.offer, std::move(o)));
    return std::unique_ptr<PeerConn>(new detail::PeerConnOn<peer::Peer>(std::move(p)));
  };
}

}  // namespace hp::stream
