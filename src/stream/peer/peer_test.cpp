// The answerer against a second webrtcbin playing the browser over loopback: real ICE, DTLS,
// SRTP and SCTP, no mocks.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "stream/peer/peer.h"
#include "stream/peer/webrtcbin_offerer.h"

namespace hp::stream::peer {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

class PeerTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so loading the elements and making the certificate does not
  // eat into the time limits of whichever test runs first, such as the 500 ms connect limit
  // further down.
  static void SetUpTestSuite() { ASSERT_TRUE(warmUp()); }
};

TEST_F(PeerTest, AnswersConnectsAndCarriesMediaAndChannels) {
  Offerer browser(kVideoCaps);
  // Declared before the peer, so it is destroyed after it: the callbacks write into seen by
  // reference until the peer's destructor has stopped them.
  Seen seen;
  Options o = optionsFor(seen);
  o.silentDisconnected = 500ms;  // no media, no reports: that alone must not count as silence
  o.silentFailed = 60s;
  o.disconnectedGrace = 60s;  // reports late under load may flap the state; nothing must end
  auto peer = Peer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  const std::string& answer = (*peer)->answer();

  // What the browser is told.
  for (const char* line : {"a=sendonly", "profile-level-id=42e01f", "packetization-mode=1",
                           "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                           "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                           "a=rtcp-fb:102 nack", "a=rtcp-fb:102 transport-cc", "a=rtpmap:111 OPUS/48000/2",
                           "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1", "a=candidate:", " typ host", "msid:hearthplay-video video\r\n",
                           "msid:hearthplay-audio audio\r\n"})
    EXPECT_NE(answer.find(line), std::string::npos) << line << "\n" << answer;
  // The surrounding spaces pin the match to the transport field of a candidate line; both
  // spellings are checked, so only UDP candidates pass.
  EXPECT_EQ(answer.find(" tcp "), std::string::npos) << answer;
  EXPECT_EQ(answer.find(" TCP "), std::string::npos) << answer;

  const Negotiated& n = (*peer)->negotiated();
  // The numbers come from the offer: 102, 9 and 3 are the payload type and extension ids in
  // kVideoCaps, and 111 is the Opus payload type the Offerer adds.
  EXPECT_EQ(n.videoPT, 102);
  EXPECT_EQ(n.audioPT, 111);
  EXPECT_EQ(n.playoutID, 9);
  EXPECT_EQ(n.videoTransportCCID, 3);
  EXPECT_TRUE(n.nack);
  EXPECT_TRUE(n.baseline);
  EXPECT_NE(n.videoSSRC, 0u);
  EXPECT_NE(n.audioSSRC, 0u);
  // pushVideo sends packets unchanged, so the SSRC written into them has to be the very one the
  // answer announced.
  EXPECT_NE(answer.find("a=ssrc:" + std::to_string(n.videoSSRC)), std::string::npos) << answer;

  ASSERT_TRUE(browser.accept(answer));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; })) << "never connected";
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.opened.size() == 3; }));
  EXPECT_EQ(seen.opened, (std::set<std::string>{"input", "events", "status"}));
  // Twice the 500 ms of silentDisconnected, so a peer that counted missing reports as silence
  // would have left Connected by the check below.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ((*peer)->state(), State::Connected);

  // Browser to PC on every channel, text and binary, labelled.
  ASSERT_TRUE(browser.channelOpen("input") && browser.channelOpen("events") && browser.channelOpen("status"));
  // The zero byte in the middle shows that a binary message is carried by its length and is not
  // cut off as a C string would be.
  GBytes* pad = g_bytes_new("\x01\x02\x00\x03", 4);
  gst_webrtc_data_channel_send_data_full(browser.channel("input"), pad, nullptr);
  g_bytes_unref(pad);
  gst_webrtc_data_channel_send_string_full(browser.channel("events"), "key", nullptr);
  gst_webrtc_data_channel_send_string_full(browser.channel("status"), "{\"cmd\":\"show-now\"}", nullptr);
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.messages.size() == 3; }));
  {
    // The block ends the lock before the next steps: waitFor locks its Signal's mutex itself, and
    // the callbacks need this one to record anything.
    std::lock_guard lk(seen.sig.mu());
    // Compared as sets because messages of different channels may arrive in any order. The
    // expected bytes are built with an explicit length of 4, as a plain literal would end at the
    // zero byte.
    std::set<std::pair<std::string, std::string>> got(seen.messages.begin(), seen.messages.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"input", std::string("\x01\x02\x00\x03", 4)},
                                                                   {"events", "key"},
                                                                   {"status", "{\"cmd\":\"show-now\"}"}}));
  }

  // PC to browser on "status".
  ASSERT_TRUE((*peer)->sendStatus("{\"state\":\"waiting\",\"reason\":\"\"}"));
  // Waits on the browser's own Signal, not on seen.sig, because statusMessages is filled under
  // that mutex.
  ASSERT_TRUE(browser.sig_.waitFor([&] { return browser.statusMessages.size() == 1; }));
  EXPECT_EQ(browser.statusMessages[0], "{\"state\":\"waiting\",\"reason\":\"\"}");

  // Ready-made RTP reaches the browser on both tracks.
  for (std::uint16_t i = 0; i < 60 && (browser.videoPackets == 0 || browser.audioPackets == 0); ++i) {
    // Sequence numbers rise by one, and timestamps by 3000 at 90 kHz (a thirtieth of a second) for
    // video and 960 at 48 kHz (20 ms) for audio. The loop stops once both tracks have delivered,
    // after at most 60 rounds of 20 ms.
    ASSERT_TRUE((*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, 1000 + i, 3000u * i, true)));
    ASSERT_TRUE((*peer)->pushAudio(rtpPacket(n.audioPT, n.audioSSRC, 500 + i, 960u * i, false)));
    std::this_thread::sleep_for(20ms);
  }
  // The packet counters are atomics that notify nobody, so this wait relies on waitFor looking
  // again every 20 ms.
  EXPECT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > 0 && browser.audioPackets > 0; }))
      << "video " << browser.videoPackets << " audio " << browser.audioPackets;

  // A key frame request from the browser's decoder reaches the sender.
  bool asked = false;
  // Starts beyond the last number the loop above can reach (1059), and its first timestamp, 90000
  // + 3000 * 2000 = 6090000, is beyond 177000, so the receiver sees these packets as newer.
  // Request and packet are repeated, with up to a second's wait each time, since one request alone
  // may not get through.
  for (std::uint16_t seq = 2000; seq < 2100 && !asked; ++seq) {
    browser.requestKeyframe();
    (void)(*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 90000u + 3000u * seq, true));
    asked = seen.sig.waitFor([&] { return seen.keyframes > 0; }, 1s);
  }
  EXPECT_TRUE(asked) << "no key frame request arrived";

  // Closing ends callbacks and later pushes fail as closed.
  (*peer)->close();
  auto r = (*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, 1, 1, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClosed));
  EXPECT_TRUE(is((*peer)->sendStatus("x").error(), ErrClosed));
  std::lock_guard lk(seen.sig.mu());
  // An end the test asked for with close() is not reported through onEnd. The message reads
  // ends[0] only when the check fails, and then the vector has an element.
  EXPECT_TRUE(seen.ends.empty()) << seen.ends[0];
}

TEST_F(PeerTest, BrowserThatVanishesStopsResponding) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  // Two seconds of silence plus two of grace fit well into the 20 s wait below, while the 60 s of
  // silentFailed do not, so the end has to come by way of Disconnected.
  o.silentDisconnected = 2s;
  o.silentFailed = 60s;
  o.disconnectedGrace = 2s;
  auto peer = Peer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(browser.accept((*peer)->answer()));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }));
  // Declared after the peer, so its thread is joined before the peer it pushes into is destroyed.
  Pump pump(**peer);
  // Media reaching the browser makes it report; only reports start the silence clock.
  ASSERT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > 10; }));

  browser.goSilent();
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }, 20s));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonNotResponding)});
  // Has to be an ASSERT: with fewer than two states the index size() - 2 below would wrap around.
  // Only the last two states are compared, as the earlier ones depend on how connecting went.
  ASSERT_GE(seen.states.size(), 2u);
  EXPECT_EQ(seen.states[seen.states.size() - 2], State::Connected);
  EXPECT_EQ(seen.states.back(), State::Disconnected);
}

TEST_F(PeerTest, NeverConnectingEndsAndCanBeDestroyedFromItsCallback) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.connectLimit = 500ms;
  std::shared_ptr<Peer> holder;
  std::mutex holderMu;
  o.onEnd = [&](std::string_view reason) {
    std::shared_ptr<Peer> last;
    {
      std::lock_guard lk(holderMu);
      // Takes the peer out under the lock but leaves its destruction to the line after the block,
      // so holderMu is not held while the destructor runs.
      last.swap(holder);
    }
    last.reset();  // destroying the peer from its own callback must not wait for itself
    std::lock_guard lk(seen.sig.mu());
    // Recorded after the reset, so the wait at the end of the test succeeds only if destroying the
    // peer from inside the callback has returned.
    seen.ends.emplace_back(reason);
    seen.sig.notifyLocked();
  };
  // The answer is never handed to browser.accept(), so no connection can come about and
  // connectLimit has to end the attempt.
  auto peer = Peer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  {
    std::lock_guard lk(holderMu);
    // From here on holder is the only owner, which makes the reset in onEnd the real destruction.
    holder = std::move(*peer);
  }
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonConnectTimeout)});
}

// A browser without H.264 (Firefox without its OpenH264 plugin) gets VP8 on the same track.
TEST_F(PeerTest, AnswersVP8WhenTheBrowserHasNoH264) {
  Offerer browser("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
  Seen seen;
  auto peer = Peer::create(Context::background(), browser.offer(), optionsFor(seen));
  ASSERT_TRUE(peer) << peer.error().message();
  const std::string& answer = (*peer)->answer();
  EXPECT_NE(answer.find("a=rtpmap:96 VP8/90000"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("H264"), std::string::npos) << answer;
  const Negotiated& n = (*peer)->negotiated();
  EXPECT_EQ(n.videoCodec, CodecVP8);
  EXPECT_EQ(n.videoPT, 96);
  // The baseline flag belongs to H.264 profiles, so it stays false for VP8.
  EXPECT_FALSE(n.baseline);

  ASSERT_TRUE(browser.accept(answer));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; })) << "never connected";
  for (std::uint16_t i = 0; i < 100 && browser.videoPackets == 0; ++i) {
    ASSERT_TRUE((*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, 1000 + i, 3000u * i, true)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > 0; })) << "no video arrived";
  (*peer)->close();
}

TEST_F(PeerTest, RefusesWhatItCannotAnswer) {
  Seen seen;
  struct Case {
    const char* name;
    // A copy of the text, because the Offerer that makes the second offer is a temporary and gone
    // before the loop runs.
    std::string offer;
    const Error& want;
  } cases[] = {
      {"not sdp", "this is not an offer", ErrBadOffer},
      {"vp9 only", Offerer("application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000").offer(),
       ErrNoVideoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer::create(Context::background(), c.offer, optionsFor(seen));
    ASSERT_FALSE(peer);
    EXPECT_TRUE(is(peer.error(), c.want)) << peer.error().message();
  }

  // A request that ends while candidates are gathered gets its own error back.
  Offerer browser(kVideoCaps);
  auto ctx = Context::background().withCancel();
  // Cancelled before create() is called, so the outcome does not depend on how fast candidates are
  // gathered.
  ctx.cancel();
  auto peer = Peer::create(ctx, browser.offer(), optionsFor(seen));
  ASSERT_FALSE(peer);
  EXPECT_TRUE(is(peer.error(), ErrCanceled)) << peer.error().message();
  std::lock_guard lk(seen.sig.mu());
  // A peer that was never handed out reports its failure through the result of create() alone, not
  // through onEnd as well.
  EXPECT_TRUE(seen.ends.empty());
}

}  // namespace
}  // namespace hp::stream::peer
