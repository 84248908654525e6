/*
 * Tests reading offers and writing answers with SDP in the style of Chromium, Firefox and Safari.
 * The short offers go straight into readOfferTransport, and one of them on to writeAnswer with
 * hand-picked media values, so that the written lines can be predicted exactly. The full offers go
 * through Peer::create, which also settles the video format and the extension ids, and are judged
 * by negotiated() and the answer text. The Safari offer and most refusal cases are made by search
 * and replace on a Chromium offer, so its wording can't change without the places that look for
 * it.
 */
#include <gtest/gtest.h>

#include "stream/transport/answer.h"
#include "stream/transport/peer.h"

#include <fmt/format.h>

namespace hp::stream::transport {
namespace {

// Spliced into all the offers. The digest name in lower case and the 32 bytes in upper-case hex
// are also the form toString() is expected to give back, as the reading test compares the two as
// text.
const std::string kFp =
    "sha-256 3C:4E:7C:9A:5A:3A:DE:1A:6F:1A:29:D4:82:12:8A:2C:6E:66:0F:01:4D:96:5E:6A:91:5F:35:3D:8D:12:7F:01";

// Chromium's offer for the player: bundled video, audio and data channels, actpass.
std::string chromiumOffer() {
  // Every section repeats the same credentials, fingerprint and setup. The refusal test searches
  // this text for pieces such as "a=ice-pwd:", "sha-256 " and "a=mid:1\r\n"; if one were reworded
  // here, its edit would match nothing and the offer would stay acceptable.
  return "v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
         "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Hn5V\r\na=ice-pwd:rEyL0m1YH8KBl3E6vTcLt8Ut\r\na=ice-options:trickle\r\n"
         "a=fingerprint:" + kFp + "\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Hn5V\r\n"
         "a=ice-pwd:rEyL0m1YH8KBl3E6vTcLt8Ut\r\na=fingerprint:" + kFp + "\r\na=setup:actpass\r\na=mid:1\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Hn5V\r\n"
         "a=ice-pwd:rEyL0m1YH8KBl3E6vTcLt8Ut\r\na=fingerprint:" + kFp + "\r\na=setup:actpass\r\na=mid:2\r\n"
         "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// Firefox writes the credentials and fingerprint once at session level and uses other mids.
std::string firefoxOffer() {
  // The fingerprint comes before the first m= line, and the ICE credentials stand in the video
  // section alone, password first. Reading it therefore needs values gathered across levels and in
  // either order. It names no max-message-size, which leaves the reader's default of 65536 in
  // place.
  return "v=0\r\no=mozilla...THIS_IS_SDPARTA-99.0 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "a=fingerprint:" + kFp + "\r\na=group:BUNDLE 0 1 2\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 126\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=ice-pwd:b2ad8d3e3f5d5d5d5d5d5d5d5d5d5d5d\r\n"
         "a=ice-ufrag:f00d\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:126 H264/90000\r\na=setup:actpass\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=mid:1\r\na=rtpmap:109 opus/48000/2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=sctp-port:5000\r\n";
}

// SDP as browsers write it: lines given with LF here, sent with CRLF.
std::string crlf(std::string_view text) {
  // Each LF gains a CR in front, so the text passed in must not contain CRs already, or they would
  // be doubled.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Chromium's full offer for the player: VP8 listed first, H.264 in several profiles and both
// packetization modes, each with RTX; extension ids of its own numbering.
std::string chromiumFullOffer() {
  // The raw string is broken three times to splice in the fingerprint, once per section. Its
  // closing delimiter stands on a line of its own, so the last attribute also ends in CRLF. The
  // answer test expects format 106 from this list, not the earlier 96 (VP8) or 102 (profile
  // 42001f).
  return crlf(R"(v=0
o=- 2690185386424545186 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 98 99 100 101 112 113 116 117 118
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Vt3o
a=ice-pwd:4kuLk9jSmZjYtQHM5oYUMa7Z
a=ice-options:trickle
a=fingerprint:)" + kFp + R"(
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:toffset
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 urn:3gpp:video-orientation
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type
a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing
a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=recvonly
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 transport-cc
a=rtcp-fb:106 nack
a=rtcp-fb:106 nack pli
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:39 H264/90000
a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:45 AV1/90000
a=fmtp:45 level-idx=5;profile=0;tier=0
a=rtpmap:46 rtx/90000
a=fmtp:46 apt=45
a=rtpmap:98 VP9/90000
a=fmtp:98 profile-id=0
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:100 VP9/90000
a=fmtp:100 profile-id=2
a=rtpmap:101 rtx/90000
a=fmtp:101 apt=100
a=rtpmap:112 H264/90000
a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f
a=rtpmap:113 rtx/90000
a=fmtp:113 apt=112
a=rtpmap:116 red/90000
a=rtpmap:117 rtx/90000
a=fmtp:117 apt=116
a=rtpmap:118 ulpfec/90000
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Vt3o
a=ice-pwd:4kuLk9jSmZjYtQHM5oYUMa7Z
a=ice-options:trickle
a=fingerprint:)" + kFp + R"(
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=recvonly
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:Vt3o
a=ice-pwd:4kuLk9jSmZjYtQHM5oYUMa7Z
a=ice-options:trickle
a=fingerprint:)" + kFp + R"(
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)");
}

// Safari (WebKit's libwebrtc): H.264 first, constrained high before constrained baseline.
std::string safariOffer() {
  // Starts from Chromium's full offer and changes only the video formats and the session id. The
  // audio and data sections, the credentials and the extension ids stay, which is why the Safari
  // case expects the same ids 5 and 4 as the Chromium one.
  std::string o = chromiumFullOffer();
  // A text that isn't found is passed over silently, so the strings searched for below must match
  // the Chromium offer to the byte.
  auto swap = [&](std::string_view from, std::string_view to) {
    const auto at = o.find(from);
    if (at != std::string::npos) o.replace(at, from.size(), to);
  };
  swap("m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 98 99 100 101 112 113 116 117 118",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 127 125 104");
  // Cuts from the first rtpmap line up to the audio section. The extmap lines stand before that
  // range and survive, and the new block ends in a line break, so m=audio still starts a line.
  const auto first = o.find("a=rtpmap:96 VP8/90000");
  const auto last = o.find("m=audio");
  o.replace(first, last - first, crlf(R"(a=rtpmap:96 H264/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:98 H264/90000
a=rtcp-fb:98 goog-remb
a=rtcp-fb:98 transport-cc
a=rtcp-fb:98 ccm fir
a=rtcp-fb:98 nack
a=rtcp-fb:98 nack pli
a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:100 H265/90000
a=rtcp-fb:100 nack
a=rtcp-fb:100 nack pli
a=rtpmap:101 rtx/90000
a=fmtp:101 apt=100
a=rtpmap:127 VP8/90000
a=rtcp-fb:127 nack
a=rtcp-fb:127 nack pli
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:104 red/90000
)"));
  // Gives the offer a session id of its own in the o= line.
  swap("o=- 2690185386424545186 2", "o=- 6923914208743181398 2");
  return o;
}

// Firefox: the fingerprint at session level, credentials in each section, VP8 and VP9 before
// H.264 (mode 1 on 126, mode 0 on 97), extension ids of its own and one with a direction.
std::string firefoxFullOffer(bool withH264 = true, std::string_view midPrefix = "") {
  // Without H.264 the payload types 126, 127, 97 and 98 must go from the m= line and their
  // attributes from the section together, or the offer would contradict itself. What remains is
  // VP8 on 120, VP9 on 121 and their RTX formats.
  std::string video = withH264 ? "120 124 121 125 126 127 97 98" : "120 124 121 125";
  // The fmtp lines come before the rtpmap lines they belong to, so a reader can't count on having
  // seen the codec name first. Format 97 names no packetization-mode, which for H.264 means mode
  // 0.
  std::string h264 = withH264 ? R"(a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1
a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1
a=fmtp:127 apt=126
a=fmtp:98 apt=97
a=rtcp-fb:126 nack
a=rtcp-fb:126 nack pli
a=rtcp-fb:126 ccm fir
a=rtcp-fb:126 goog-remb
a=rtcp-fb:126 transport-cc
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 ccm fir
a=rtcp-fb:97 goog-remb
a=rtcp-fb:97 transport-cc
a=rtpmap:126 H264/90000
a=rtpmap:127 rtx/90000
a=rtpmap:97 H264/90000
a=rtpmap:98 rtx/90000
)" : "";
  // The mids appear both in the BUNDLE line and in the sections, so they are built once: the
  // prefix "sdparta_" gives sdparta_0, sdparta_1 and sdparta_2.
  const std::string mid0 = std::string(midPrefix) + "0", mid1 = std::string(midPrefix) + "1",
                    mid2 = std::string(midPrefix) + "2";
  // The audio section offers no transport-cc extension, unlike the video one, so the Firefox cases
  // expect an audio id of 0. The playout-delay id is written as "6/recvonly" and must be read as
  // 6.
  return crlf(R"(v=0
o=mozilla...THIS_IS_SDPARTA-128.0 3190386633542453702 0 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:)" + kFp + R"(
a=group:BUNDLE )" + mid0 + " " + mid1 + " " + mid2 + R"(
a=ice-options:trickle
a=msid-semantic:WMS *
m=video 9 UDP/TLS/RTP/SAVPF )" + video + R"(
c=IN IP4 0.0.0.0
a=recvonly
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:5 urn:ietf:params:rtp-hdrext:toffset
a=extmap:6/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=fmtp:120 max-fs=12288;max-fr=60
a=fmtp:124 apt=120
a=fmtp:121 max-fs=12288;max-fr=60
a=fmtp:125 apt=121
)" + h264 + R"(a=ice-pwd:2e8b7b4f1c0a9d3e6f5a4b3c2d1e0f9a
a=ice-ufrag:5a1f7c3e
a=mid:)" + mid0 + R"(
a=rtcp-fb:120 nack
a=rtcp-fb:120 nack pli
a=rtcp-fb:120 ccm fir
a=rtcp-fb:120 goog-remb
a=rtcp-fb:120 transport-cc
a=rtcp-fb:121 nack
a=rtcp-fb:121 nack pli
a=rtcp-fb:121 ccm fir
a=rtcp-fb:121 goog-remb
a=rtcp-fb:121 transport-cc
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:120 VP8/90000
a=rtpmap:124 rtx/90000
a=rtpmap:121 VP9/90000
a=rtpmap:125 rtx/90000
a=setup:actpass
a=ssrc:2350911537 cname:{1a2b3c4d-0000-4000-8000-00000000aaaa}
m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101
c=IN IP4 0.0.0.0
a=recvonly
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2/recvonly urn:ietf:params:rtp-hdrext:csrc-audio-level
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid
a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1
a=fmtp:101 0-15
a=ice-pwd:2e8b7b4f1c0a9d3e6f5a4b3c2d1e0f9a
a=ice-ufrag:5a1f7c3e
a=mid:)" + mid1 + R"(
a=rtcp-mux
a=rtpmap:109 opus/48000/2
a=rtpmap:9 G722/8000/1
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:101 telephone-event/8000
a=setup:actpass
a=ssrc:1158226914 cname:{1a2b3c4d-0000-4000-8000-00000000aaaa}
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-pwd:2e8b7b4f1c0a9d3e6f5a4b3c2d1e0f9a
a=ice-ufrag:5a1f7c3e
a=mid:)" + mid2 + R"(
a=setup:actpass
a=sctp-port:5000
a=max-message-size:1073741823
)");
}

// Each browser's offer read and answered by our transport as it would be for a stream: the
// format chosen from the fmtp lines, the offer's extension ids for ours only, the sections
// bundled under the offer's mids.
TEST(Answer, AnswersEachBrowsersOfferAsItWroteIt) {
  // One row per browser variant: the offer, then what the peer must settle on and write.
  struct Case {
    const char* name;
    std::string offer;
    std::string rtpmap, fmtp;  // the one video format answered; fmtp empty for VP8
    // Ids and payload type as numbered by the offer; 0 means the extension isn't offered for that
    // section.
    int playoutID, videoTransportCC, audioTransportCC, audioPT;
    // True for the rows answered with profile 42e01f; false for Safari's 640c1f and for VP8.
    bool baseline;
    std::vector<std::string> mids;
  } cases[] = {
      {"chromium", chromiumFullOffer(),
       "a=rtpmap:106 H264/90000", "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       5, 4, 4, 111, true, {"0", "1", "2"}},
      {"safari", safariOffer(),
       "a=rtpmap:96 H264/90000", "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
       5, 4, 4, 111, false, {"0", "1", "2"}},
      {"firefox", firefoxFullOffer(),
       "a=rtpmap:126 H264/90000", "a=fmtp:126 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       6, 7, 0, 109, true, {"0", "1", "2"}},
      {"firefox without OpenH264", firefoxFullOffer(false), "a=rtpmap:120 VP8/90000", "", 6, 7, 0, 109, false,
       {"0", "1", "2"}},
      {"firefox with the older mids", firefoxFullOffer(true, "sdparta_"),
       "a=rtpmap:126 H264/90000", "a=fmtp:126 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       6, 7, 0, 109, true, {"sdparta_0", "sdparta_1", "sdparta_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer::Options o;
    o.localAddresses = {"127.0.0.1"};
    auto p = Peer::create(Context::background(), c.offer, o);
    // Later lines dereference p, so a failed create must stop the test here; the trace above tells
    // which browser it was.
    ASSERT_TRUE(p) << p.error().message();
    const std::string& a = (*p)->answer();
    const auto& n = (*p)->negotiated();
    // stoi stops at the first character that isn't a digit: "a=rtpmap:106 H264/90000" without its
    // prefix is "106 H264/90000", which gives 106.
    const int videoPT = std::stoi(c.rtpmap.substr(std::string_view("a=rtpmap:").size()));
    EXPECT_EQ(n.videoPT, videoPT);
    EXPECT_EQ(n.playoutID, c.playoutID);
    EXPECT_EQ(n.videoTransportCCID, c.videoTransportCC);
    EXPECT_EQ(n.audioTransportCCID, c.audioTransportCC);
    EXPECT_EQ(n.audioPT, c.audioPT);
    EXPECT_EQ(n.baseline, c.baseline);
    EXPECT_NE(a.find(c.rtpmap + "\r\n"), std::string::npos) << a;
    // Firefox writes profile-level-id first while the expected line has it last, so this checks
    // parameters put in our own order, not a copy of the offered line.
    if (!c.fmtp.empty()) EXPECT_NE(a.find(c.fmtp + "\r\n"), std::string::npos) << a;
    // The slice runs from m=video to m=audio and so depends on video being first, as it is in all
    // these offers. It keeps the audio section's own rtpmap out of the next check.
    const std::string video = a.substr(a.find("m=video"), a.find("m=audio") - a.find("m=video"));
    // Searching again from just past the first match must find nothing. That rules out an rtx line
    // too: these answers carry no retransmission format although the offers have them.
    EXPECT_EQ(video.find("a=rtpmap:", video.find("a=rtpmap:") + 1), std::string::npos) << "one video format only";
    // The line break right after the payload type makes sure that no second format follows it.
    EXPECT_NE(a.find(fmt::format("m=video 9 UDP/TLS/RTP/SAVPF {}\r\n", videoPT)), std::string::npos) << a;
    EXPECT_NE(a.find(fmt::format("m=audio 9 UDP/TLS/RTP/SAVPF {}\r\n", c.audioPT)), std::string::npos) << a;
    EXPECT_NE(a.find(fmt::format("a=rtpmap:{} opus/48000/2\r\n", c.audioPT)), std::string::npos) << a;
    EXPECT_NE(a.find(fmt::format("a=extmap:{} http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
                                 c.playoutID)),
              std::string::npos)
        << a;
    // Only the extensions the PC writes are answered, under the offer's ids.
    int extmaps = 0;
    // Counts over the whole answer: playout-delay and transport-cc for video, plus transport-cc
    // for audio where offered. Chromium and Safari come to 3, Firefox to 2, out of the many they
    // list.
    for (auto at = a.find("a=extmap:"); at != std::string::npos; at = a.find("a=extmap:", at + 1)) ++extmaps;
    EXPECT_EQ(extmaps, 2 + (c.audioTransportCC ? 1 : 0)) << a;
    EXPECT_NE(a.find(fmt::format("a=group:BUNDLE {} {} {}\r\n", c.mids[0], c.mids[1], c.mids[2])), std::string::npos)
        << a;
    std::size_t last = 0;
    for (const auto& mid : c.mids) {
      // Including the line break keeps a mid from matching a longer one that begins the same way.
      const auto at = a.find("a=mid:" + mid + "\r\n");
      // Must come before the order check: npos is the largest value, so a missing mid would pass
      // as being later than the last one.
      ASSERT_NE(at, std::string::npos) << mid << "\n" << a;
      EXPECT_GT(at, last) << "sections in the offer's order";
      last = at;
    }
    EXPECT_NE(a.find("a=sctp-port:5000\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("a=rtcp-mux\r\n"), std::string::npos) << a;
  }
}

// Covers both places a browser may put its transport lines, repeated in each section or given
// once, and expects the same kind of result from each.
TEST(Answer, ReadsTheTransportOfBrowserOffers) {
  // The entries of the braced list must share one tuple type, so the offers are strings in both
  // and the sizes are cast to the type of maxMessageBytes.
  for (const auto& [name, offer, ufrag, maxMsg] :
       {std::tuple{"chromium", chromiumOffer(), "Hn5V", std::size_t(262144)},
        std::tuple{"firefox", firefoxOffer(), "f00d", std::size_t(65536)}}) {
    SCOPED_TRACE(name);
    auto o = readOfferTransport(offer);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->iceUfrag, ufrag);
    EXPECT_EQ(o->fingerprint.toString(), kFp);
    EXPECT_EQ(o->setup, "actpass");
    // The lines below index the sections, so a wrong count has to end the test here.
    ASSERT_EQ(o->sections.size(), 3u);
    EXPECT_EQ(o->sections[2].kind, "application");
    EXPECT_EQ(o->sections[1].mid, "1");
    EXPECT_EQ(o->sctpPort, 5000);
    // 262144 is read from Chromium's offer; 65536 is the default left standing for Firefox's.
    EXPECT_EQ(o->maxMessageBytes, maxMsg);
  }
}

TEST(Answer, RefusesOffersWeCannotAnswer) {
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    // Replaces every occurrence, because the reader takes the first non-empty value from any
    // section: with one ice-pwd line left, the offer would still have a password. Going on after
    // the inserted text keeps the search from matching inside it, which would never end for a
    // replacement that contains what it replaces.
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
  };
  // The reading test accepts this offer unchanged, so each refusal below comes down to the single
  // edit made to it.
  const std::string good = chromiumOffer();
  for (const auto& [what, offer] : {
           // Renaming to "a=x-..." turns a line into an unknown attribute, which the reader skips,
           // so it has the effect of deleting it. Only the mid edits touch a single section, the
           // audio one. The control characters 0x01 and 0x7F lie just outside the range allowed in
           // a token.
           std::pair{"not SDP", std::string("hello")},
           std::pair{"no ICE password", replace(good, "a=ice-pwd:", "a=x-pwd:")},
           std::pair{"no fingerprint", replace(good, "a=fingerprint:", "a=x-fingerprint:")},
           std::pair{"a fingerprint of an unknown digest", replace(good, "sha-256 ", "md5 ")},
           std::pair{"the browser as DTLS server", replace(good, "a=setup:actpass", "a=setup:passive")},
           std::pair{"a section without mid", replace(good, "a=mid:1\r\n", "")},
           // What the answer repeats must be plain SDP text.
           std::pair{"a mid with a control character", replace(good, "a=mid:1\r\n", "a=mid:1\x01\r\n")},
           std::pair{"a protocol with a control character", replace(good, "UDP/TLS/RTP/SAVPF", "UDP/TLS/RTP/\x7fSAVPF")},
       }) {
    auto o = readOfferTransport(offer);
    EXPECT_FALSE(o) << what;
    // error() is asked for only when there is one. The match must hold although each refusal adds
    // its own suffix to ErrUnusableOffer.
    if (!o) EXPECT_TRUE(is(o.error(), ErrUnusableOffer)) << what;
  }
}

// Calls writeAnswer without a peer, so it can set a retransmission format and check the lines that
// the browser cases above never produce.
TEST(Answer, AnswersBundledAndPassiveWithOurCandidates) {
  auto o = readOfferTransport(chromiumOffer());
  ASSERT_TRUE(o);
  AnswerMedia m;
  m.videoPT = 102;
  m.videoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  m.videoRtxPT = 103;
  m.videoSSRC = 1111;
  m.videoRtxSSRC = 2222;
  m.audioPT = 111;
  m.audioFmtp = "minptime=10;useinbandfec=1;stereo=1";
  m.audioSSRC = 3333;
  // Differs from the usual ids on purpose of the check: 12 must turn up in the extmap line as
  // given here. audioTransportCCID stays 0, so audio gets neither an extmap nor a transport-cc
  // line.
  m.playoutID = 12;
  m.videoTransportCCID = 3;
  m.videoStreamID = "hearthplay-video";
  m.videoTrackID = "video";
  m.audioStreamID = "hearthplay-audio";
  m.audioTrackID = "audio";
  LocalTransport l;
  l.ice = {"LocalUfrag000001", "local-password-0123456789abcdef"};
  // Any well-formed fingerprint will do here, so the offer's is reused.
  l.fingerprint = o->fingerprint;
  // The list order sets foundation and priority: the IPv4 address becomes candidate 1, and the
  // IPv6 one candidate 2 with a priority 256 lower.
  l.candidates = {Endpoint::ipv4({192, 168, 1, 5}, 50000), *Endpoint::parse("::1", 50000)};
  const std::string a = writeAnswer(*o, m, l);

  // Most entries carry their line break so that they match to the end of a line: "SAVPF 102
  // 103\r\n" allows no third format. The IPv6 loopback is expected in full, 0:0:0:0:0:0:0:1, not
  // as ::1.
  for (const char* want : {
           "a=group:BUNDLE 0 1 2\r\n", "a=ice-lite\r\n", "a=setup:passive\r\n", "a=ice-ufrag:LocalUfrag000001\r\n",
           "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n", "a=sendonly\r\n", "a=rtcp-mux\r\n",
           "a=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
           "a=fmtp:103 apt=102\r\n", "a=ssrc-group:FID 1111 2222\r\n", "a=msid:hearthplay-video video\r\n",
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=rtpmap:111 opus/48000/2\r\n",
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n",
           "a=candidate:1 1 udp 2130706431 192.168.1.5 50000 typ host\r\n",
           "a=candidate:2 1 udp 2130706175 0:0:0:0:0:0:0:1 50000 typ host\r\n",
       })
    EXPECT_NE(a.find(want), std::string::npos) << want << "\n" << a;
  // Sections in the offer's order, and candidates once (the bundle shares them).
  EXPECT_LT(a.find("m=video"), a.find("m=audio"));
  EXPECT_LT(a.find("m=audio"), a.find("m=application"));
  // The second search starts after the first match, so it finds something only if the candidates
  // were written in more than one section.
  EXPECT_EQ(a.find("a=candidate:1", a.find("a=candidate:1") + 1), std::string::npos);
  // actpass belongs to an offer; the answer has to name one role and not echo the browser's value.
  EXPECT_EQ(a.find("a=setup:actpass"), std::string::npos);

  // Without Opus the audio section is rejected and left out of the bundle.
  m.audioPT = 0;
  // Same input apart from audioPT, so the rejection follows from that alone. Mid 1 disappears from
  // the BUNDLE line, yet the audio section keeps its m= line, with port 0 and the placeholder
  // format 0.
  const std::string noAudio = writeAnswer(*o, m, l);
  EXPECT_NE(noAudio.find("a=group:BUNDLE 0 2\r\n"), std::string::npos);
  EXPECT_NE(noAudio.find("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace hp::stream::transport
