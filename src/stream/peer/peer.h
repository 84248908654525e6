#pragma once
// The WebRTC peer of one stream. It answers the browser's offer in one round trip (no
// trickle ICE: the answer carries the gathered host candidates), sends ready-made RTP on a
// video and an audio track, and carries the data channels the browser opened. GStreamer's
// webrtcbin does the protocol work; nothing of GObject shows through this header.
//
// Callback lifetimes
// - onState, onConnected and onEnd run on the peer's own event thread, one at a time.
// - onChannelOpen runs on a GStreamer thread (webrtcbin's or SCTP's); onMessage on the SCTP
//   receiving thread; onKeyframeRequest on the video sending thread. Messages of different
//   channels may arrive concurrently.
// - Every callback is invoked through one gate: close() (and the destructor) stops new
//   callbacks from starting and waits until the ones already running have returned, then
//   tears the pipeline down. Called from inside one of this module's callbacks it cannot
//   wait for itself: it returns at once and the teardown finishes on a background thread.
//   No callback starts after close() has begun. Do not hold a lock a callback needs while
//   calling close().
// - Callbacks must not block for long: they hold up the thread that delivers media,
//   messages or state.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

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

// Why a peer asks to end its session (onEnd).
inline constexpr std::string_view ReasonConnectTimeout = "the device didn't connect in time";
inline constexpr std::string_view ReasonNotResponding = "the device stopped responding";
inline constexpr std::string_view ReasonFailed = "the connection failed";
inline constexpr std::string_view ReasonClosed = "the connection closed";

inline const hp::Error ErrBadOffer = hp::Error::fixed("the browser's stream request couldn't be read");
inline const hp::Error ErrNoVideoFormat = hp::Error::fixed("couldn't agree on a video format with this browser");
// Pushing or sending on a peer that is closing; the pump drops the packet and carries on.
inline const hp::Error ErrClosed = hp::Error::fixed("peer: closed");
inline const hp::Error ErrNoChannel = hp::Error::fixed("peer: the status channel isn't open");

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

enum class State { New = 1, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view stateName(State s);

struct Options {
  // Addresses to offer host candidates on; empty: every interface.
  std::vector<std::string> localAddresses;
  hp::Logger log;

  std::chrono::milliseconds gatherLimit{5000};
  std::chrono::milliseconds connectLimit{30000};
  // webrtcbin notices a vanished browser only after ~47 s; silence on RTCP says it sooner.
  std::chrono::milliseconds silentDisconnected{4000};
  std::chrono::milliseconds silentFailed{15000};
  std::chrono::milliseconds disconnectedGrace{8000};

  // Every change of the derived connection state.
  std::function<void(State)> onState;
  // The first time the connection is up; never again for this peer.
  std::function<void()> onConnected;
  // At most once: the connection is beyond use or never came up (one of the Reason texts).
  std::function<void(std::string_view reason)> onEnd;
  // A browser-created data channel is open ("status", or an input channel).
  std::function<void(std::string_view label)> onChannelOpen;
  // A message on a data channel; `text` tells a string message from a binary one.
  std::function<void(std::string_view label, std::span<const std::uint8_t> data, bool text)> onMessage;
  // The browser asked for a key frame (picture loss or full intra request).
  std::function<void()> onKeyframeRequest;
};

class Peer {
 public:
  // Answers `offer`. Returns when the answer is ready: after candidate gathering completed or
  // gatherLimit passed (then with the candidates found so far); early with ctx's error.
  static hp::Result<std::unique_ptr<Peer>> create(const hp::Context& ctx, std::string_view offer, Options opts);

  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& answer() const;
  const Negotiated& negotiated() const;
  State state() const;

  // Sends one RTP packet as it is; payload type and SSRC must already be the negotiated ones.
  // Safe from any thread, also while or after closing (then ErrClosed).
  hp::Result<void> pushVideo(std::span<const std::uint8_t> rtp);
  hp::Result<void> pushAudio(std::span<const std::uint8_t> rtp);

  // Sends a text message on the "status" channel; ErrNoChannel before it opened.
  hp::Result<void> sendStatus(std::string_view text);

  // Ends the connection; see the callback notes at the top. Idempotent.
  void close();

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Loads the WebRTC elements and makes the DTLS certificate, which the first peer of a process
// would otherwise spend up to a second on. Call once at start; later calls return at once.
hp::Result<void> warmUp();

}  // namespace hp::stream::peer
