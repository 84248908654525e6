#pragma once
// The transport half of the SDP exchange: what the offer says about ICE, DTLS, bundling and
// SCTP, and the answer we write for it - ICE-lite with our host candidates, the passive
// DTLS role, everything bundled on one port with RTCP multiplexed, the media sections in the
// offer's order with its mids, and sections we can't serve rejected (port 0).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "stream/sdp/sdp.h"
#include "stream/transport/dtls.h"
#include "stream/transport/endpoint.h"
#include "stream/transport/ice.h"

namespace hp::stream::transport {

inline constexpr std::string_view PlayoutDelayExtension = peer::PlayoutDelayURI;
inline constexpr std::string_view TransportCCExtension = peer::TransportCCURI;

// The same error either peer gives for an offer it can't read.
inline const Error& ErrUnusableOffer = peer::ErrBadOffer;

struct OfferSection {
  std::string kind;  // "video", "audio", "application", or another media type
  std::string mid;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  bool rejected = false;  // port 0 and not bundle-only
};

struct OfferTransport {
  std::string iceUfrag;
  std::string icePassword;
  Fingerprint fingerprint;
  std::string setup;  // "actpass", "active" or "passive"
  std::vector<OfferSection> sections;
  std::uint16_t sctpPort = 5000;
  std::size_t maxMessageBytes = 65536;  // RFC 8841's default when the offer names none
};

// Reads the session- and media-level transport lines; the first section's values win where
// the browser repeats them per section (it bundles them all). Refuses an offer without ICE
// credentials or a usable fingerprint, or one that wants to be DTLS server itself.
Result<OfferTransport> readOfferTransport(std::string_view offer);

// What the codec choice settled, to be written into the media sections.
struct AnswerMedia {
  std::string videoCodec{peer::CodecH264};  // as the rtpmap line names it: H264 or VP8
  int videoPT = 0;
  std::string videoFmtp;  // the fmtp parameters we send with; empty: no fmtp line
  int videoRtxPT = 0;     // 0: no retransmission format
  std::uint32_t videoSSRC = 0;
  std::uint32_t videoRtxSSRC = 0;
  int audioPT = 0;  // 0: the audio section is rejected
  std::string audioFmtp;
  std::uint32_t audioSSRC = 0;
  int playoutID = 0;
  int videoTransportCCID = 0;
  int audioTransportCCID = 0;
  std::string videoStreamID, videoTrackID, audioStreamID, audioTrackID;
};

struct LocalTransport {
  IceCredentials ice;
  Fingerprint fingerprint;
  std::vector<Endpoint> candidates;  // host candidates, in priority order
  std::size_t maxMessageBytes = 262144;
  std::uint64_t sessionID = 1;
};

std::string writeAnswer(const OfferTransport& offer, const AnswerMedia& media, const LocalTransport& local);

}  // namespace hp::stream::transport
