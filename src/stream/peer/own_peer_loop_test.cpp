// Several browsers on our transport at once: every peer runs on the one shared I/O loop, and a
// peer that goes (destroyed from inside its own callback) takes nothing of the others with it.

#include <gtest/gtest.h>

#include <cstring>

#include "stream/peer/webrtcbin_offerer.h"
#include "stream/transport/peer.h"

namespace hp::stream::peer {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using OwnPeer = transport::Peer;

// Video as the session's pump sends it: each packet lands in the peer's own buffer and is
// protected and sent where it lies.
class InPlacePump {
 public:
  explicit InPlacePump(OwnPeer& peer) : thread_([this, &peer] { run(peer); }) {}
  ~InPlacePump() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(OwnPeer& peer) {
    const Negotiated& n = peer.negotiated();
    for (std::uint16_t seq = 0; !stop_; ++seq) {
      const auto pkt = rtpPacket(n.videoPT, n.videoSSRC, seq, 1800u * seq, true);
      auto buf = peer.videoBuffer();
      if (buf.size() < pkt.size() + 32) return;
      std::memcpy(buf.data(), pkt.data(), pkt.size());
      if (!peer.pushVideo(buf, pkt.size())) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One browser and what its peer reported, with the thread its callbacks ran on.
struct Browser {
  Offerer offerer{kVideoCaps};
  Seen seen;
  std::thread::id callbackThread;
  std::unique_ptr<OwnPeer> peer;

  Options options() {
    Options o = optionsFor(seen);
    o.silentFailed = 60s;  // a busy machine may hold reports back; nothing must end by itself
    o.disconnectedGrace = 60s;
    o.onConnected = [this] {
      std::lock_guard lk(seen.sig.mu());
      ++seen.connected;
      callbackThread = std::this_thread::get_id();
      seen.sig.notifyLocked();
    };
    return o;
  }
  void sendEvent(const char* text) { gst_webrtc_data_channel_send_string_full(offerer.channel("events"), text, nullptr); }
};

class OwnPeerLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    ASSERT_TRUE(transport::warmUp());
  }
};

TEST_F(OwnPeerLoopTest, PeersShareOneLoopAndOneDestroyedFromItsCallbackLeavesTheOtherStreaming) {
  Browser a, b;
  // A goes away from inside its own message callback, as a session ending on a message would.
  std::mutex holdMu;
  std::shared_ptr<OwnPeer> holdA;
  Options oa = a.options();
  oa.onMessage = [&](std::string_view label, std::span<const std::uint8_t> data, bool) {
    std::shared_ptr<OwnPeer> last;
    {
      std::lock_guard lk(holdMu);
      if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == "bye") last.swap(holdA);
    }
    last.reset();  // must neither wait for itself nor let another callback of A start
    std::lock_guard lk(a.seen.sig.mu());
    a.seen.messages.emplace_back(label, std::string(data.begin(), data.end()));
    a.seen.sig.notifyLocked();
  };
  auto pa = OwnPeer::create(Context::background(), a.offerer.offer(), oa);
  ASSERT_TRUE(pa) << pa.error().message();
  auto pb = OwnPeer::create(Context::background(), b.offerer.offer(), b.options());
  ASSERT_TRUE(pb) << pb.error().message();
  ASSERT_TRUE(a.offerer.accept((*pa)->answer()));
  ASSERT_TRUE(b.offerer.accept((*pb)->answer()));
  OwnPeer& peerB = **pb;
  {
    std::lock_guard lk(holdMu);
    holdA = std::move(*pa);
  }
  for (Browser* x : {&a, &b}) {
    ASSERT_TRUE(x->seen.sig.waitFor([&] { return x->seen.connected == 1; }, 20s)) << "never connected";
    ASSERT_TRUE(x->seen.sig.waitFor([&] { return x->offerer.channelOpen("events"); }, 20s));
  }
  {
    std::scoped_lock lk(a.seen.sig.mu(), b.seen.sig.mu());
    EXPECT_EQ(a.callbackThread, b.callbackThread) << "the peers' callbacks ran on different threads";
    EXPECT_NE(a.callbackThread, std::this_thread::get_id());
  }

  InPlacePump pumpB(peerB);
  std::unique_ptr<Pump<OwnPeer>> pumpA;
  {
    std::lock_guard lk(holdMu);
    pumpA = std::make_unique<Pump<OwnPeer>>(*holdA);
  }
  ASSERT_TRUE(a.seen.sig.waitFor([&] { return a.offerer.videoPackets > 20 && b.offerer.videoPackets > 20; }, 20s))
      << "a " << a.offerer.videoPackets << " b " << b.offerer.videoPackets;

  // While B streams, A's browser says goodbye and A's peer is destroyed in that callback (its
  // pump has stopped first, as a session's does before it lets go of the peer).
  pumpA.reset();
  a.sendEvent("bye");
  ASSERT_TRUE(a.seen.sig.waitFor([&] { return !a.seen.messages.empty(); }, 20s));
  {
    std::lock_guard lk(holdMu);
    EXPECT_FALSE(holdA);
  }
  a.sendEvent("after");  // nobody may be told of this one

  // B is untouched: its picture keeps coming and its channels still work, on the same loop.
  const int before = b.offerer.videoPackets;
  ASSERT_TRUE(b.seen.sig.waitFor([&] { return b.offerer.videoPackets > before + 50; }, 20s))
      << "B's picture stopped when A went";
  b.sendEvent("still here");
  ASSERT_TRUE(b.seen.sig.waitFor([&] { return b.seen.messages.size() == 1; }, 20s));
  ASSERT_TRUE(peerB.sendStatus("{\"state\":\"playing\"}"));
  ASSERT_TRUE(b.offerer.sig_.waitFor([&] { return b.offerer.statusMessages.size() == 1; }, 20s));
  EXPECT_EQ(peerB.state(), State::Connected);

  std::scoped_lock lk(a.seen.sig.mu(), b.seen.sig.mu());
  EXPECT_EQ(a.seen.messages.size(), 1u) << "a callback of A ran after it was destroyed";
  EXPECT_TRUE(a.seen.ends.empty()) << a.seen.ends[0];
  EXPECT_TRUE(b.seen.ends.empty()) << b.seen.ends[0];
  EXPECT_EQ(b.seen.messages[0].second, "still here");
}

}  // namespace
}  // namespace hp::stream::peer
