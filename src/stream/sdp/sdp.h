#pragma once
// What both WebRTC peers read from the browser's offer and from their own answer: the codec
// choice (from the fmtp lines: the profile decides, the level does not), the header
// extension ids, and the one splitter of SDP text into lines that every reader here uses.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::stream::sdp {

// The lines of an SDP text without their line ends (CRLF or a bare LF).
std::vector<std::string_view> splitLines(std::string_view sdp);

}  // namespace hp::stream::sdp

namespace hp::stream::peer {

inline constexpr std::string_view PlayoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view TransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// H.264 profiles the PC sends, most preferred first: constrained high, then constrained
// baseline, both level 3.1 with level asymmetry allowed (the level does not bound what is sent).
inline constexpr std::array<std::string_view, 2> H264Profiles{"640c1f", "42e01f"};
// The video formats the PC sends, as SDP names them. H.264 whenever the browser takes it; VP8
// for browsers without H.264 (Firefox without its OpenH264 plugin).
inline constexpr std::string_view CodecH264 = "H264";
inline constexpr std::string_view CodecVP8 = "VP8";

// Opus at 48000 Hz, 2 channels, on the payload type the browser offered for it.
inline constexpr std::string_view OpusParameters = "minptime=10;useinbandfec=1;stereo=1";

inline constexpr std::string_view VideoTrackID = "video";
inline constexpr std::string_view VideoStreamID = "hearthplay-video";
inline constexpr std::string_view AudioTrackID = "audio";
inline constexpr std::string_view AudioStreamID = "hearthplay-audio";
inline constexpr std::string_view StatusLabel = "status";

inline const hp::Error ErrBadOffer = hp::Error::fixed("the browser's stream request couldn't be read");
inline const hp::Error ErrNoVideoFormat = hp::Error::fixed("couldn't agree on a video format with this browser");
// What the browser's offer allows, read before anything is negotiated.
struct OfferChoice {
  std::string videoCodec{CodecH264};  // CodecH264 or CodecVP8
  int videoPT = 0;
  std::string profileLevelID;  // one of H264Profiles; empty for VP8
  int videoRtxPT = 0;          // 0: no retransmission format offered for videoPT
  int audioPT = 0;             // 0: the offer has no Opus; the stream goes without sound
  int playoutID = 0;           // the offer's extmap ids; 0: not offered
  int videoTransportCCID = 0;
  int audioTransportCCID = 0;
};

// Picks the formats to answer from the offer's rtpmap and fmtp lines: H.264 with
// packetization-mode 1 whose profile matches H264Profiles (first in that order wins; the
// level does not take part), else VP8 at 90000, Opus at 48000/2, and the offer's ids of the
// playout-delay and transport-cc extensions. ErrBadOffer when the text is not SDP,
// ErrNoVideoFormat when neither fits.
hp::Result<OfferChoice> chooseFromOffer(std::string_view offer);

// True when the first fmtp line with a profile-level-id in `sdp` names a baseline profile.
bool negotiatedBaseline(std::string_view sdp);

// What the answer settled, as the media pump needs it.
struct Negotiated {
  std::string videoCodec;  // CodecH264 or CodecVP8; empty when the answer has neither
  int videoPT = 0;
  std::uint32_t videoSSRC = 0;
  int audioPT = 0;  // 0: no audio track
  std::uint32_t audioSSRC = 0;
  int playoutID = 0;  // 0: the playout-delay extension was not negotiated
  int videoTransportCCID = 0;
  int audioTransportCCID = 0;
  bool nack = false;  // the browser asks for retransmissions of video
  bool baseline = false;
};

// Reads the payload types, extension ids and NACK from an answer (SSRCs are left 0).
Negotiated readAnswer(std::string_view answer);

}  // namespace hp::stream::peer
