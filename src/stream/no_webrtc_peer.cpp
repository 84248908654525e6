// Builds without the GStreamer peer (the Windows program): a setting that asks for webrtcbin
// gets our own transport, with a line in the log saying so, rather than a PC that can't stream.
#include "stream/stream.h"
#include "stream/transport/peer.h"

namespace hp::stream {

Result<void> warmUpPeers() { return transport::warmUp(); }

PeerFactory webrtcPeers(Logger log) {
  log.warn("the webrtcbin peer isn't part of this build; streaming on our own transport");
  return ownPeers(log);
}

}  // namespace hp::stream
