// Builds without the GStreamer peer.
#include "stream/stream.h"

namespace hp::stream {

Result<void> warmUpPeers() { return ok(); }

PeerFactory webrtcPeers(Logger) {
  return [](const Context&, const PeerRequest&, PeerEvents) -> Result<std::unique_ptr<PeerConn>> {
    return fail("WebRTC isn't available in this build");
  };
}

}  // namespace hp::stream
