// Arbitrary text as the browser's offer, read for what our transport needs (ICE credentials,
// the DTLS fingerprint and role, bundling, the media sections and SCTP), then answered: no
// crash, an offer taken has what a connection needs, and the answer is well-formed SDP with one
// section per offered section, in order, under the offer's mids.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/transport/answer.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace t = hp::stream::transport;

// Every line "x=..." ends in CRLF, and no other control character is inside it: a browser
// reading the answer sees exactly the lines written.
std::size_t checkLines(std::string_view sdp) {
  std::size_t media = 0;
  while (!sdp.empty()) {
    const auto end = sdp.find("\r\n");
    REQUIRE(end != std::string_view::npos && end >= 2);
    const std::string_view line = sdp.substr(0, end);
    REQUIRE(line[0] >= 'a' && line[0] <= 'z' && line[1] == '=');
    for (char c : line) REQUIRE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    if (line.starts_with("m=")) ++media;
    sdp.remove_prefix(end + 2);
  }
  return media;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = t::readOfferTransport(text);
  if (!offer) {
    REQUIRE(hp::is(offer.error(), t::ErrUnusableOffer));
    return 0;
  }
  REQUIRE(!offer->iceUfrag.empty() && !offer->icePassword.empty());
  REQUIRE(!offer->fingerprint.digest.empty() && offer->setup != "passive");
  REQUIRE(!offer->sections.empty());
  for (const auto& s : offer->sections) REQUIRE(!s.mid.empty() && !s.kind.empty());

  t::AnswerMedia media;
  media.videoPT = 102;
  media.videoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  media.videoRtxPT = 103;
  media.videoSSRC = 1, media.videoRtxSSRC = 2, media.audioSSRC = 3;
  media.audioPT = 111;
  media.audioFmtp = "minptime=10;useinbandfec=1;stereo=1";
  media.playoutID = 9, media.videoTransportCCID = 3;
  media.videoStreamID = "hearthplay-video", media.videoTrackID = "video";
  media.audioStreamID = "hearthplay-audio", media.audioTrackID = "audio";
  t::LocalTransport local;
  local.ice = {"LocalUfrag000001", "local-password-0123456789abcdef"};
  local.fingerprint = offer->fingerprint;
  local.candidates = {t::Endpoint::ipv4({127, 0, 0, 1}, 40000)};
  const std::string answer = t::writeAnswer(*offer, media, local);
  REQUIRE(answer.starts_with("v=0\r\n"));
  REQUIRE(checkLines(answer) == offer->sections.size());
  std::size_t at = 0;
  for (const auto& s : offer->sections) {
    at = answer.find("\r\na=mid:" + s.mid + "\r\n", at);
    REQUIRE(at != std::string::npos);
  }
  return 0;
}
