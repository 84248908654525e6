// Our own transport answering a webrtcbin offerer that plays the browser over loopback: the
// offerer's ICE agent checks us, its DTLS client shakes hands, its SRTP decrypts what we send
// and its SCTP carries the channels. Nothing of ours is mocked and nothing of the offerer is.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <random>

#include "stream/peer/webrtcbin_offerer.h"
#include "stream/transport/peer.h"

namespace hp::stream::peer {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using OwnPeer = transport::Peer;

// The path between the offerer and our peer on loopback, through which it can lose a share of
// what our peer sends, or everything both ways while the browser is "paused" (a stopped
// browser sends nothing and takes nothing in). The answer handed to the offerer names the
// relay's port instead of the peer's.
class Relay {
 public:
  explicit Relay(std::uint16_t peerPort) : peer_(boost::asio::ip::make_address_v4("127.0.0.1"), peerPort) {
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }

  // The answer with the relay in place of the peer's one candidate.
  std::string through(std::string answer) const {
    const std::string from = fmt::format(" 127.0.0.1 {} typ host", peer_.port());
    const auto at = answer.find(from);
    if (at != std::string::npos) answer.replace(at, from.size(), fmt::format(" 127.0.0.1 {} typ host", port()));
    return answer;
  }
  // Each RTP packet our peer sends is lost with this chance, the first time its sequence
  // number passes (its repair gets through, so the test knows what to expect).
  void loseRtp(int percent) { losePercent_ = percent; }
  void pause(bool on) { paused_ = on; }
  int lostPackets() const { return lostCount_; }

 private:
  using udp = boost::asio::ip::udp;
  void receive() {
    sock_.async_receive_from(boost::asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      forward(std::span<const std::uint8_t>(buf_.data(), n));
      receive();
    });
  }
  void forward(std::span<const std::uint8_t> d) {
    const bool fromPeer = from_ == peer_;
    if (!fromPeer) offerer_ = from_;
    if (paused_ || (fromPeer && !offerer_)) return;
    boost::system::error_code ec;
    if (!fromPeer) {
      sock_.send_to(boost::asio::buffer(d.data(), d.size()), peer_, 0, ec);
      return;
    }
    const bool rtp = d.size() >= 12 && d[0] >= 128 && d[0] <= 191 && !((d[1] & 0x7F) >= 64 && (d[1] & 0x7F) <= 95);
    if (rtp && losePercent_ > 0) {
      const std::uint32_t key = std::uint32_t(d[2] << 8 | d[3]) << 1 | ((d[1] & 0x7F) == 111);
      if (seen_.insert(key).second && std::uniform_int_distribution<int>(0, 99)(rng_) < losePercent_) {
        ++lostCount_;
        return;
      }
    }
    sock_.send_to(boost::asio::buffer(d.data(), d.size()), *offerer_, 0, ec);
  }

  boost::asio::io_context io_;
  udp::socket sock_{io_};
  udp::endpoint peer_, from_;
  std::optional<udp::endpoint> offerer_;
  std::array<std::uint8_t, 65536> buf_{};
  std::atomic<int> losePercent_{0};
  std::atomic<bool> paused_{false};
  std::atomic<int> lostCount_{0};
  std::set<std::uint32_t> seen_;
  std::mt19937 rng_{21};
  std::thread thread_;
};

class OwnPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    ASSERT_TRUE(transport::warmUp());
  }
};

TEST_F(OwnPeerTest, AnswersConnectsAndCarriesMediaAndChannels) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.silentFailed = 60s;
  o.disconnectedGrace = 60s;  // reports late under load may flap the state; nothing must end
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  const std::string& answer = (*peer)->answer();
  for (const char* line : {"a=ice-lite", "a=setup:passive", "a=sendonly", "profile-level-id=42e01f",
                           "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                           "a=rtcp-fb:102 nack", "a=rtpmap:111 opus/48000/2", " 127.0.0.1 ",
                           "msid:hearthplay-video video\r\n", "msid:hearthplay-audio audio\r\n"})
    EXPECT_NE(answer.find(line), std::string::npos) << line << "\n" << answer;
  const Negotiated& n = (*peer)->negotiated();
  EXPECT_EQ(n.videoPT, 102);
  EXPECT_EQ(n.audioPT, 111);
  EXPECT_EQ(n.playoutID, 9);
  EXPECT_TRUE(n.nack);
  EXPECT_TRUE(n.baseline);

  ASSERT_TRUE(browser.accept(answer));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s)) << "never connected";
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.opened.size() == 3; }, 20s));
  EXPECT_EQ(seen.opened, (std::set<std::string>{"input", "events", "status"}));
  EXPECT_EQ((*peer)->state(), State::Connected);

  // Browser to PC on every channel, text and binary, labelled.
  ASSERT_TRUE(seen.sig.waitFor([&] {
    return browser.channelOpen("input") && browser.channelOpen("events") && browser.channelOpen("status");
  }));
  GBytes* pad = g_bytes_new("\x01\x02\x00\x03", 4);
  gst_webrtc_data_channel_send_data_full(browser.channel("input"), pad, nullptr);
  g_bytes_unref(pad);
  gst_webrtc_data_channel_send_string_full(browser.channel("events"), "key", nullptr);
  gst_webrtc_data_channel_send_string_full(browser.channel("status"), "{\"cmd\":\"show-now\"}", nullptr);
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.messages.size() == 3; }));
  {
    std::lock_guard lk(seen.sig.mu());
    std::set<std::pair<std::string, std::string>> got(seen.messages.begin(), seen.messages.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"input", std::string("\x01\x02\x00\x03", 4)},
                                                                   {"events", "key"},
                                                                   {"status", "{\"cmd\":\"show-now\"}"}}));
  }

  // PC to browser on "status".
  ASSERT_TRUE((*peer)->sendStatus("{\"state\":\"waiting\",\"reason\":\"\"}"));
  ASSERT_TRUE(browser.sig_.waitFor([&] { return browser.statusMessages.size() == 1; }));
  EXPECT_EQ(browser.statusMessages[0], "{\"state\":\"waiting\",\"reason\":\"\"}");

  // Ready-made RTP arrives decrypted on both tracks: a frame is a run of packets ending in a
  // marker; the offerer counts each packet its SRTP opened.
  for (std::uint16_t i = 0; i < 100 && (browser.videoPackets < 50 || browser.audioPackets < 20); ++i) {
    for (std::uint16_t k = 0; k < 3; ++k)
      ASSERT_TRUE((*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, 3 * i + k, 3000u * i, k == 2)));
    ASSERT_TRUE((*peer)->pushAudio(rtpPacket(n.audioPT, n.audioSSRC, 500 + i, 960u * i, false)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets >= 50 && browser.audioPackets >= 20; }))
      << "video " << browser.videoPackets << " audio " << browser.audioPackets;
  EXPECT_GT(browser.wireMedia(), 0);  // what the refusal test counts, counted here

  // A key frame request from the browser's decoder (a PLI on the wire) reaches the sender.
  bool asked = false;
  for (std::uint16_t seq = 2000; seq < 2100 && !asked; ++seq) {
    browser.requestKeyframe();
    (void)(*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 90000u + 3000u * seq, true));
    asked = seen.sig.waitFor([&] { return seen.keyframes > 0; }, 1s);
  }
  EXPECT_TRUE(asked) << "no key frame request arrived";

  (*peer)->close();
  auto r = (*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, 1, 1, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClosed));
  EXPECT_TRUE(is((*peer)->sendStatus("x").error(), ErrClosed));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_TRUE(seen.ends.empty()) << seen.ends[0];
}

// The offer's fingerprint is the only thing that makes the browser's certificate trusted:
// another certificate is refused, and nothing of the stream reaches that end. (The browser
// in the same process or in another makes no difference to this side, so the child-process
// tests don't repeat it.)
TEST_F(OwnPeerTest, RefusesACertificateThatIsNotTheOffers) {
  Offerer browser(kVideoCaps);
  std::string offer = browser.offer();
  auto at = offer.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos) << offer;
  at += std::string_view("a=fingerprint:sha-256 ").size();
  offer[at] = offer[at] == 'A' ? 'B' : 'A';  // one digit of the digest
  Seen seen;
  auto peer = OwnPeer::create(Context::background(), offer, optionsFor(seen));
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(browser.accept((*peer)->answer()));
  Pump pump(**peer);
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }, 20s));
  std::this_thread::sleep_for(500ms);  // media keeps being pushed meanwhile
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonFailed)});
  EXPECT_EQ(seen.connected, 0);
  EXPECT_TRUE(seen.opened.empty());
  EXPECT_EQ(browser.videoPackets, 0);
  // Not even encrypted: no RTP, RTCP or DTLS application data reached the browser's socket.
  EXPECT_TRUE(browser.wireWatched());
  EXPECT_EQ(browser.wireMedia(), 0);
}

// A video packet lost on the way is asked for again (NACK) and sent once more from what went
// out in the last second, so the receiver's jitter buffer gets it in time.
TEST_F(OwnPeerTest, RepairsALostVideoPacketFromItsHistory) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.silentFailed = 60s;
  o.disconnectedGrace = 60s;
  // The request goes out with the receiver's RTCP, which a busy machine may hold back: the
  // receiver waits for the repair as long as the history keeps packets, not a browser's 200 ms.
  browser.setLatency(900ms);
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(browser.accept((*peer)->answer()));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s));
  const Negotiated& n = (*peer)->negotiated();
  constexpr std::uint16_t kLost = 40;
  browser.loseVideoPacket(kLost);
  for (std::uint16_t seq = 0; seq < 150 && !browser.receivedVideo(kLost); ++seq) {
    ASSERT_TRUE((*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 1500u * seq, true)));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(browser.lost()) << "the packet never went out";
  EXPECT_TRUE(seen.sig.waitFor([&] { return browser.receivedVideo(kLost); })) << "the lost packet was not repaired";
}

// The receiver's reports on the video and its transport-wide feedback on every packet become
// the figures of the path: nothing lost on loopback, a round trip from the echo of our
// sender report, and what arrived at the rate it was sent.
TEST_F(OwnPeerTest, ReadsTheBrowsersReportsIntoFigures) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.silentFailed = 60s;
  o.disconnectedGrace = 60s;
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(browser.accept((*peer)->answer()));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s));
  const Negotiated& n = (*peer)->negotiated();
  ASSERT_EQ(n.videoTransportCCID, 3);
  EXPECT_FALSE((*peer)->figures().known());

  // 50 packets of about 120 bytes a second. GStreamer's receiver holds its regular reports
  // back while it sends transport feedback, so first plain packets, then packets with a
  // transport sequence number as the pump writes them.
  int sent = 0;
  // Paced by the clock, as a sender's packets are: a receiver that sees them drift behind their
  // timestamps asks for them again, and sends those requests instead of its regular reports.
  auto next = std::chrono::steady_clock::now();
  auto send = [&](bool transportSeq, auto done) {
    for (std::uint16_t i = 0; i < 1500 && !done(); ++i) {
      const auto seq = static_cast<std::uint16_t>(sent++);
      auto p = rtpPacket(n.videoPT, n.videoSSRC, seq, 1800u * seq, true);
      if (transportSeq) {
        const std::uint8_t ext[] = {0xBE, 0xDE, 0, 1, 0x31, std::uint8_t(seq >> 8), std::uint8_t(seq), 0};
        p[0] |= 0x10;
        p.insert(p.begin() + 12, std::begin(ext), std::end(ext));
      }
      if (!(*peer)->pushVideo(p)) return false;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    return done();
  };
  auto f = (*peer)->figures();
  ASSERT_TRUE(send(false, [&] {
    f = (*peer)->figures();
    return f.lossPercent >= 0 && f.roundTripMs >= 0;
  })) << "loss " << f.lossPercent << " rtt " << f.roundTripMs;
  ASSERT_TRUE(send(true, [&] {
    f = (*peer)->figures();
    return f.deliveredLossPercent >= 0 && f.deliveredKbps > 0;
  })) << "delivered loss " << f.deliveredLossPercent << " kbps " << f.deliveredKbps;
  EXPECT_EQ(f.lossPercent, 0);
  EXPECT_EQ(f.lostTotal, 0);
  EXPECT_GE(f.jitterMs, 0);
  EXPECT_LT(f.roundTripMs, 1000);
  EXPECT_EQ(f.deliveredLossPercent, 0);
  EXPECT_GT(f.deliveredKbps, 10);  // about 48 kbit/s were sent
  EXPECT_LT(f.deliveredKbps, 500);
}

// 5 % of the video lost on the way: every lost packet is asked for again and repaired, and the
// picture keeps coming.
TEST_F(OwnPeerTest, RepairsRandomLossOnThePath) {
  Offerer browser(kVideoCaps);
  browser.setLatency(900ms);  // as in the repair test: a busy machine may hold the requests back
  Seen seen;
  Options o = optionsFor(seen);
  o.silentFailed = 60s;
  o.disconnectedGrace = 60s;
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  Relay relay(candidatePort((*peer)->answer()));
  ASSERT_TRUE(browser.accept(relay.through((*peer)->answer())));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s));
  const Negotiated& n = (*peer)->negotiated();
  // The loss starts once the receiver knows the stream (a receiver can't ask for what came
  // before its first packet); some packets follow the ones checked, so a loss among the last
  // is noticed by a later arrival.
  constexpr std::uint16_t kFirst = 20, kLast = 420;
  auto next = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < kLast + 50; ++seq) {
    if (seq == kFirst) relay.loseRtp(5);
    ASSERT_TRUE((*peer)->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 1800u * seq, true)));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GE(relay.lostPackets(), 5);
  std::uint16_t missing = kFirst;
  EXPECT_TRUE(seen.sig.waitFor([&] {
    for (missing = kFirst; missing < kLast && browser.receivedVideo(missing);) ++missing;
    return missing == kLast;
  }, 20s)) << "packet " << missing << " never arrived; " << relay.lostPackets() << " were lost";
  std::lock_guard lk(seen.sig.mu());
  EXPECT_TRUE(seen.ends.empty());
}

// A browser that stops (a paused or frozen tab) for 3 s keeps its stream; for 20 s it has
// stopped responding: disconnected after 4 s of silence and ended 8 s later, before the
// 15 s after which the connection would count as failed.
TEST_F(OwnPeerTest, ABrowserPausedBrieflyStaysAndOnePausedLongStopsResponding) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);  // the product's timings
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  Relay relay(candidatePort((*peer)->answer()));
  ASSERT_TRUE(browser.accept(relay.through((*peer)->answer())));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s));
  Pump pump(**peer);
  ASSERT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > 10; }));

  relay.pause(true);
  std::this_thread::sleep_for(3s);
  relay.pause(false);
  const int before = browser.videoPackets;
  ASSERT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > before + 50; }, 20s)) << "the picture never came back";
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.states.empty() && seen.states.back() == State::Connected; }));
  {
    std::lock_guard lk(seen.sig.mu());
    ASSERT_TRUE(seen.ends.empty()) << seen.ends[0];
  }

  relay.pause(true);
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }, 20s));
  const auto after = std::chrono::steady_clock::now() - paused;
  relay.pause(false);
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonNotResponding)});
  EXPECT_GE(after, 11s);  // 4 s of silence (counted from the last packet before the pause) and 8 s
  EXPECT_EQ(seen.states.back(), State::Disconnected);
}

TEST_F(OwnPeerTest, BrowserThatVanishesStopsResponding) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.silentDisconnected = 2s;
  o.silentFailed = 60s;
  o.disconnectedGrace = 2s;
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(browser.accept((*peer)->answer()));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s));
  Pump pump(**peer);
  ASSERT_TRUE(seen.sig.waitFor([&] { return browser.videoPackets > 10; }));

  browser.goSilent();
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }, 20s));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonNotResponding)});
  ASSERT_GE(seen.states.size(), 2u);
  EXPECT_EQ(seen.states[seen.states.size() - 2], State::Connected);
  EXPECT_EQ(seen.states.back(), State::Disconnected);
}

TEST_F(OwnPeerTest, NeverConnectingEndsAndCanBeDestroyedFromItsCallback) {
  Offerer browser(kVideoCaps);
  Seen seen;
  Options o = optionsFor(seen);
  o.connectLimit = 500ms;
  std::shared_ptr<OwnPeer> holder;
  std::mutex holderMu;
  o.onEnd = [&](std::string_view reason) {
    std::shared_ptr<OwnPeer> last;
    {
      std::lock_guard lk(holderMu);
      last.swap(holder);
    }
    last.reset();  // destroying the peer from its own callback must not wait for itself
    std::lock_guard lk(seen.sig.mu());
    seen.ends.emplace_back(reason);
    seen.sig.notifyLocked();
  };
  auto peer = OwnPeer::create(Context::background(), browser.offer(), o);
  ASSERT_TRUE(peer) << peer.error().message();
  {
    std::lock_guard lk(holderMu);
    holder = std::move(*peer);
  }
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonConnectTimeout)});
}

TEST_F(OwnPeerTest, RefusesWhatItCannotAnswer) {
  Seen seen;
  struct Case {
    const char* name;
    std::string offer;
    const Error& want;
  } cases[] = {
      {"not sdp", "this is not an offer", ErrBadOffer},
      {"vp9 only", Offerer("application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000").offer(),
       ErrNoVideoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = OwnPeer::create(Context::background(), c.offer, optionsFor(seen));
    ASSERT_FALSE(peer);
    EXPECT_TRUE(is(peer.error(), c.want)) << peer.error().message();
  }
  Options none = optionsFor(seen);
  none.localAddresses.clear();
  Offerer browser(kVideoCaps);
  EXPECT_FALSE(OwnPeer::create(Context::background(), browser.offer(), none));
}

}  // namespace
}  // namespace hp::stream::peer
