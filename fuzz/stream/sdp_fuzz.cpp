// Reads arbitrary text as the browser's offer and as the answer, as a session does before
// anything reaches webrtcbin: no crash, and whatever is chosen can be put on the wire.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// RTP carries the payload type in 7 bits; 0 stands for "none" in these records.
bool payloadType(int pt) { return pt >= 0 && pt <= 127; }
bool extensionID(int id) { return id >= 0 && id <= 255; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace peer = hp::stream::peer;
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);

  if (auto c = peer::chooseFromOffer(sdp)) {
    REQUIRE(c->videoPT != 0 && payloadType(c->videoPT));
    if (c->videoCodec == peer::CodecH264)
      REQUIRE(c->profileLevelID == peer::H264Profiles[0] || c->profileLevelID == peer::H264Profiles[1]);
    else
      REQUIRE(c->videoCodec == peer::CodecVP8 && c->profileLevelID.empty());
    REQUIRE(payloadType(c->videoRtxPT) && c->videoRtxPT != c->videoPT);
    REQUIRE(payloadType(c->audioPT));
    REQUIRE(extensionID(c->playoutID) && extensionID(c->videoTransportCCID) && extensionID(c->audioTransportCCID));
  } else {
    REQUIRE(hp::is(c.error(), peer::ErrBadOffer) || hp::is(c.error(), peer::ErrNoVideoFormat));
  }

  const auto n = peer::readAnswer(sdp);
  REQUIRE(payloadType(n.videoPT) && payloadType(n.audioPT));
  REQUIRE(extensionID(n.playoutID) && extensionID(n.videoTransportCCID) && extensionID(n.audioTransportCCID));
  REQUIRE(!n.nack || n.videoPT != 0);
  if (n.baseline) REQUIRE(peer::negotiatedBaseline(sdp));
  return 0;
}
