/*
 * Checks both directions of the SDP exchange against sample browser offers. Two offers with
 * different layouts are read and their transport values compared, damaged copies of the first must
 * be refused with ErrUnusableOffer, and the answer written for the first is searched for expected
 * lines. The answer test feeds the result of readOfferTransport straight into writeAnswer, so a
 * reading fault can show up there as well. The helpers return fresh strings and the tests share no
 * changing state.
 */
#include <gtest/gtest.h>

#include "stream/transport/answer.h"

namespace hp::stream::transport {
namespace {

const std::string kFp =
    "sha-256 3C:4E:7C:9A:5A:3A:DE:1A:6F:1A:29:D4:82:12:8A:2C:6E:66:0F:01:4D:96:5E:6A:91:5F:35:3D:8D:12:7F:01";

// Chromium's offer for the player: bundled video, audio and data channels, actpass.
std::string chromiumOffer() {
  // Repeats the same ICE credentials, fingerprint and setup in all three sections, and names a
  // max-message-size of 262144 that differs from the 65536 default, so the test can tell it was
  // read.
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
  // The fingerprint stands before the first m= line, while ICE credentials and setup appear in the
  // video section alone, so both levels have to be read into the same fields. No max-message-size
  // is given, which exercises the 65536 default.
  return "v=0\r\no=mozilla...THIS_IS_SDPARTA-99.0 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "a=fingerprint:" + kFp + "\r\na=group:BUNDLE 0 1 2\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 126\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=ice-pwd:b2ad8d3e3f5d5d5d5d5d5d5d5d5d5d5d\r\n"
         "a=ice-ufrag:f00d\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:126 H264/90000\r\na=setup:actpass\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=mid:1\r\na=rtpmap:109 opus/48000/2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=sctp-port:5000\r\n";
}

TEST(Answer, ReadsTheTransportOfBrowserOffers) {
  for (const auto& [name, offer, ufrag, maxMsg] :
       {std::tuple{"chromium", chromiumOffer(), "Hn5V", std::size_t(262144)},
        std::tuple{"firefox", firefoxOffer(), "f00d", std::size_t(65536)}}) {
    SCOPED_TRACE(name);
    auto o = readOfferTransport(offer);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->iceUfrag, ufrag);
    EXPECT_EQ(o->fingerprint.toString(), kFp);
    EXPECT_EQ(o->setup, "actpass");
    ASSERT_EQ(o->sections.size(), 3u);
    EXPECT_EQ(o->sections[2].kind, "application");
    EXPECT_EQ(o->sections[1].mid, "1");
    EXPECT_EQ(o->sctpPort, 5000);
    EXPECT_EQ(o->maxMessageBytes, maxMsg);
  }
}

TEST(Answer, RefusesOffersWeCannotAnswer) {
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    // Replaces all occurrences, because the reader takes the first non-empty value and one
    // surviving line in another section would still satisfy it. The search resumes after the
    // inserted text, so that isn't scanned again.
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
  };
  const std::string good = chromiumOffer();
  for (const auto& [what, offer] : {
           // Fails at the v=0 check; the other cases change one thing in a good offer, so they
           // pass the checks before the one they aim at.
           std::pair{"not SDP", std::string("hello")},
           std::pair{"no ICE password", replace(good, "a=ice-pwd:", "a=x-pwd:")},
           std::pair{"no fingerprint", replace(good, "a=fingerprint:", "a=x-fingerprint:")},
           std::pair{"a fingerprint of an unknown digest", replace(good, "sha-256 ", "md5 ")},
           std::pair{"the browser as DTLS server", replace(good, "a=setup:actpass", "a=setup:passive")},
           std::pair{"a section without mid", replace(good, "a=mid:1\r\n", "")},
       }) {
    auto o = readOfferTransport(offer);
    EXPECT_FALSE(o) << what;
    if (!o) EXPECT_TRUE(is(o.error(), ErrUnusableOffer)) << what;
  }
}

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
  m.playoutID = 12;
  m.videoTransportCCID = 3;
  m.videoStreamID = "hearthplay-video";
  m.videoTrackID = "video";
  m.audioStreamID = "hearthplay-audio";
  m.audioTrackID = "audio";
  LocalTransport l;
  l.ice = {"LocalUfrag000001", "local-password-0123456789abcdef"};
  l.fingerprint = o->fingerprint;
  // Two address families in preference order. The expected priorities below follow from the
  // positions: 2130706431 for the first and 256 less, 2130706175, for the second.
  l.candidates = {Endpoint::ipv4({192, 168, 1, 5}, 50000), *Endpoint::parse("::1", 50000)};
  const std::string a = writeAnswer(*o, m, l);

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
  // A missing media line would give npos and could slip through a less-than check; the list above
  // has already required all three.
  EXPECT_LT(a.find("m=audio"), a.find("m=application"));
  // The second search starts one past the first hit, so npos means the line occurs once.
  EXPECT_EQ(a.find("a=candidate:1", a.find("a=candidate:1") + 1), std::string::npos);
  EXPECT_EQ(a.find("a=setup:actpass"), std::string::npos);

  // Without Opus the audio section is rejected and left out of the bundle.
  m.audioPT = 0;
  // Payload type 0 leaves mid 1 out of the group, but the section still appears with port 0 to
  // keep the offer's order.
  const std::string noAudio = writeAnswer(*o, m, l);
  EXPECT_NE(noAudio.find("a=group:BUNDLE 0 2\r\n"), std::string::npos);
  EXPECT_NE(noAudio.find("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace hp::stream::transport
