/*
 * Checks how offers are read, from splitting the text into lines to choosing payload types,
 * profiles and extension ids. The tests for the choice build whole offers from a fixed frame and
 * small line builders, so a case states just the video formats it is about. Most tests are tables:
 * a new situation is a new row, with the loop below the table doing the checking. Refusals are
 * checked by the kind of error as well as by the form of its message.
 */
#include <gtest/gtest.h>

#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace hp::stream::peer {
namespace {

// An offer of the browser player's shape (recvonly video, recvonly audio, data channels),
// with the video formats given by the test.
std::string offerWith(const std::string& videoPTs, const std::string& videoLines) {
  // The extension ids 12 and 3 and the audio payload type 111 are fixed here, and
  // PicksTheProfileFromFmtp expects exactly these in each case; change them together. `videoPTs`
  // goes into the m= line and `videoLines` must end with a line end, or the audio section's m=
  // line would run into it.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + videoPTs + "\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n" + videoLines +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:1\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=rtcp-fb:111 transport-cc\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:63 red/48000/2\r\n"
         "a=rtpmap:9 G722/8000\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=sctp-port:5000\r\n";
}

// The payload type is only described here. A test must also list it in the m= line, since the
// choice walks that list.
std::string h264(int pt, const std::string& fmtp) {
  return "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n" + "a=rtcp-fb:" + std::to_string(pt) +
         " nack\r\n" + "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
}
// `apt` is the payload type this format retransmits: rtx(107, 106) belongs to format 106.
std::string rtx(int pt, int apt) {
  return "a=rtpmap:" + std::to_string(pt) + " rtx/90000\r\n" + "a=fmtp:" + std::to_string(pt) +
         " apt=" + std::to_string(apt) + "\r\n";
}

// In the first case 102 fails on its constraint byte (4200 against 42e0), 104 on mode 0, and 108
// and 112 on their profile. That leaves 106, and with it 107 for retransmission.
TEST(ChooseFromOffer, PicksTheProfileFromFmtp) {
  // Headless Chromium without a GPU offers these; constrained baseline is the only fit.
  const std::string chromium =
      h264(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f") + rtx(103, 102) +
      h264(104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f") +
      h264(106, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f") + rtx(107, 106) +
      h264(108, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f") +
      h264(112, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f");
  // `pts` gives the browser's order of preference and `lines` describes the formats. `codec`
  // defaults to H264, so only the VP8 rows name it; those also expect an empty profile.
  struct Case {
    const char* name;
    std::string pts, lines;
    int pt, rtxPT;
    const char* profile;
    const char* codec = "H264";
  } cases[] = {
      {"chromium without high", "102 103 104 106 107 108 112", chromium, 106, 107, "42e01f"},
      {"high preferred though offered later", "96 97 98",
       "a=rtpmap:96 VP8/90000\r\n" + h264(97, "packetization-mode=1;profile-level-id=42e01f") +
           h264(98, "profile-level-id=640c1f;packetization-mode=1"),
       98, 0, "640c1f"},
      {"high with mode 0 only is passed over", "97 98",
       h264(97, "packetization-mode=0;profile-level-id=640c1f") + h264(98, "packetization-mode=1;profile-level-id=42e01f"),
       98, 0, "42e01f"},
      {"missing mode means mode 0", "97 98",
       h264(97, "profile-level-id=640c1f") + h264(98, "packetization-mode=1;profile-level-id=42e01f"), 98, 0, "42e01f"},
      {"upper case and another level still match", "120", h264(120, "packetization-mode=1; profile-level-id=640C34"),
       120, 0, "640c1f"},
      // Firefox without its OpenH264 plugin.
      {"no h264: vp8 with its retransmission format", "120 124 121 125",
       "a=rtpmap:120 VP8/90000\r\n" + rtx(124, 120) + "a=rtpmap:121 VP9/90000\r\n" + rtx(125, 121), 120, 124, "",
       "VP8"},
      {"h264 of a profile we don't send falls to vp8", "97 96",
       h264(97, "packetization-mode=1;profile-level-id=4d001f") + "a=rtpmap:96 VP8/90000\r\n", 96, 0, "", "VP8"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, as the checks are the same for all rows.
    SCOPED_TRACE(c.name);
    auto r = chooseFromOffer(offerWith(c.pts, c.lines));
    // An ASSERT leaves the test at once, which is needed here because the lines below read the
    // result's value.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->videoCodec, c.codec);
    EXPECT_EQ(r->videoPT, c.pt);
    EXPECT_EQ(r->videoRtxPT, c.rtxPT);
    // The expected text is our own profile, not the offered one: the row that offers 640C34
    // expects 640c1f.
    EXPECT_EQ(r->profileLevelID, c.profile);
    EXPECT_EQ(r->playoutID, 12);
    EXPECT_EQ(r->videoTransportCCID, 3);
    EXPECT_EQ(r->audioPT, 111);
    EXPECT_EQ(r->audioTransportCCID, 3);
  }
}

// Also covers bare LF line ends, which the offers from offerWith don't have.
TEST(ChooseFromOffer, ExtensionsAndAudioAreOptional) {
  // Session-level extmap applies to every section; no audio section means no sound.
  std::string offer =
      "v=0\ns=-\nt=0 0\na=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n";
  auto r = chooseFromOffer(offer);
  ASSERT_TRUE(r) << r.error().message();
  // The id stands before the first m= line, so it is found through the fallback to the session's
  // ids.
  EXPECT_EQ(r->playoutID, 5);
  // An extension or audio section that isn't there reads as 0 and doesn't make the offer fail.
  EXPECT_EQ(r->videoTransportCCID, 0);
  EXPECT_EQ(r->audioPT, 0);

  // Port 0 with bundle-only is a bundled section, not a refused one.
  r = chooseFromOffer(offer + "m=audio 0 UDP/TLS/RTP/SAVPF 111\na=bundle-only\na=rtpmap:111 OPUS/48000/2\n");
  // The encoding is written OPUS here, so this also shows that names match in either case.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->audioPT, 111);
}

// The rows fall into two groups: text that isn't a usable description gives ErrBadOffer, and a
// readable one without a fitting video format gives ErrNoVideoFormat. In the row with -1 and 300
// the rtpmap lines are well formed, but neither number gets into the format list, so nothing is
// left to choose from.
TEST(ChooseFromOffer, Refusals) {
  struct Case {
    const char* name;
    std::string offer;
    // A reference to the shared error object, which lives as long as the program.
    const Error& want;
  } cases[] = {
      {"not sdp", "hello there", ErrBadOffer},
      {"empty", "", ErrBadOffer},
      {"no media", "v=0\r\ns=-\r\nt=0 0\r\n", ErrBadOffer},
      {"vp9 and av1 only", offerWith("98 45", "a=rtpmap:98 VP9/90000\r\na=rtpmap:45 AV1/90000\r\n"), ErrNoVideoFormat},
      {"h264 of other profiles", offerWith("97", h264(97, "packetization-mode=1;profile-level-id=4d001f")),
       ErrNoVideoFormat},
      {"payload types beyond 7 bits", offerWith("-1 300", h264(-1, "packetization-mode=1;profile-level-id=42e01f") +
                                                              h264(300, "packetization-mode=1;profile-level-id=42e01f")),
       ErrNoVideoFormat},
      {"audio only", "v=0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n",
       ErrNoVideoFormat},
      {"video section rejected", "v=0\r\ns=-\r\nt=0 0\r\nm=video 0 UDP/TLS/RTP/SAVPF 97\r\n" +
                                     h264(97, "packetization-mode=1;profile-level-id=42e01f"),
       ErrNoVideoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chooseFromOffer(c.offer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), c.want)) << r.error().message();
    // The fixed text must come first, followed by a colon and the detail, so the message still
    // says what failed in general.
    EXPECT_TRUE(r.error().message().starts_with(c.want.message() + ": ")) << r.error().message();
  }
}

// The third row holds both profiles, 42001f before 640c1f, and expects true: the search ends at
// the first. The fifth has the parameter outside an fmtp line, where it doesn't count.
TEST(NegotiatedBaseline, FirstProfileLineDecides) {
  struct Case {
    std::string sdp;
    bool want;
  } cases[] = {
      {"v=0\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n", true},
      {"a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\n", false},
      // An RTX line first does not decide; the H.264 line after it does.
      {"a=fmtp:97 apt=96\na=fmtp:96 profile-level-id=42001f\na=fmtp:98 profile-level-id=640c1f\n", true},
      {"a=fmtp:111 minptime=10;useinbandfec=1\n", false},
      {"a=rtpmap:96 H264/90000\nprofile-level-id=42e01f\n", false},
      {"", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the text itself identifies the row.
  for (const auto& c : cases) EXPECT_EQ(negotiatedBaseline(c.sdp), c.want) << c.sdp;
}

// Browsers end lines with CRLF, hand-written fixtures and some stacks with a bare LF; a last
// line may have no end at all. Every reader sees the same lines either way.
TEST(SplitLines, EveryLineEndGivesTheSameLines) {
  using V = std::vector<std::string_view>;
  // The views refer to string literals, so they stay good for the whole test.
  struct Case {
    std::string_view text;
    V want;
  } cases[] = {
      {"v=0\r\ns=-\r\n", V{"v=0", "s=-"}},
      {"v=0\ns=-", V{"v=0", "s=-"}},
      {"v=0\r\n\r\na=x\n", V{"v=0", "", "a=x"}},
      {"a=b\rc\n", V{"a=b\rc"}},  // a lone CR inside a line is the line's
      {"", V{}},
  };
  // Comparing whole vectors checks the number of lines too, so an extra empty line after the last
  // line end would show up.
  for (const auto& c : cases) EXPECT_EQ(sdp::splitLines(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hp::stream::peer
