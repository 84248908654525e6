/*
 * Runs two real associations against each other in one process, with in-memory queues in place of
 * DTLS. Each end's sendPacket appends to the queue that leads to the other, and Link::until moves
 * the packets, calls process() on both ends and checks a condition. What the callbacks report is
 * recorded in End, and the tests compare those records. Recording happens inside process(), on the
 * test thread, so End needs no lock, while the queues do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "stream/transport/sctp.h"

namespace hp::stream::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = SctpAssociation::State;

// Owns a copy of the bytes, because the span given to onMessage ends with the callback.
struct Received {
  std::uint16_t stream;
  Bytes data;
  bool text;
};

// One end: what it was told, in order.
struct End {
  // Null when creation failed or a test destroyed this end, so Link checks it before each use.
  std::unique_ptr<SctpAssociation> assoc;
  std::vector<std::pair<std::uint16_t, dcep::Open>> opened;
  std::vector<Received> messages;
  std::vector<std::uint16_t> closed;
  State state = State::Connecting;
};

// A browser-like end (DTLS client) and ours (DTLS server), joined by two packet queues that
// the test thread empties: usrsctp's threads only queue, as they must.
class Link {
  struct Queue {
    std::mutex mu;
    std::deque<Bytes> packets;
  };
  // Before the ends: closing an end still sends its ABORT into them.
  Queue toOurs, toBrowser;

 public:
  Link() {
    make(browser, true, toOurs);
    make(ours, false, toBrowser);
  }
  // Delivers packets and reads both ends until `done` holds (or a generous bound passes).
  template <typename F>
  bool until(F done) {
    // Each round delivers first and reads afterwards, so a packet's effects can be seen by done()
    // in the same round. With 2 ms of sleep per round, a condition that never holds gives up after
    // at least 4 seconds.
    for (int i = 0; i < 2000; ++i) {
      pump(toOurs, ours);
      pump(toBrowser, browser);
      if (browser.assoc) browser.assoc->process();
      if (ours.assoc) ours.assoc->process();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  End browser, ours;
  size_t maxBytes = 262144;

 private:
  // The callbacks keep references to the End and the Queue, which works because both are members
  // of the same Link and stay in place. A failed ASSERT only leaves this function, with assoc
  // still null.
  void make(End& e, bool client, Queue& out) {
    SctpAssociation::Options o;
    o.dtlsClient = client;
    o.sendPacket = [&out](std::span<const std::uint8_t> p) {
      std::lock_guard lk(out.mu);
      out.packets.emplace_back(p.begin(), p.end());
    };
    // Nothing to do here, since until() calls process() every round anyway.
    o.wake = [] {};
    o.onState = [&e](State s) { e.state = s; };
    o.onChannelOpen = [&e](std::uint16_t s, const dcep::Open& open) { e.opened.emplace_back(s, open); };
    o.onMessage = [&e](std::uint16_t s, std::span<const std::uint8_t> d, bool text) {
      e.messages.push_back({s, Bytes(d.begin(), d.end()), text});
    };
    o.onChannelClosed = [&e](std::uint16_t s) { e.closed.push_back(s); };
    auto a = SctpAssociation::create(std::move(o));
    ASSERT_TRUE(a) << a.error().message();
    e.assoc = std::move(*a);
  }
  // Takes the whole queue under the lock and feeds it after releasing. input() may need usrsctp's
  // output path, while a timer thread inside that path may be waiting for this very queue; holding
  // the lock across input() could deadlock the two. Packets for an end that is gone are dropped.
  void pump(Queue& q, End& to) {
    std::deque<Bytes> batch;
    {
      std::lock_guard lk(q.mu);
      batch.swap(q.packets);
    }
    if (to.assoc)
      for (const auto& p : batch) to.assoc->input(p);
  }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Covers the normal life of a connection: connecting, opening three channels with different
// guarantees, then small, empty, large and refused messages.
TEST(Sctp, ThePlayersChannelsOpenAndCarryMessages) {
  Link link;
  ASSERT_TRUE(link.until([&] { return link.browser.state == State::Connected && link.ours.state == State::Connected; }));

  const dcep::Open input{false, dcep::Reliability::MaxRetransmits, 0, 0, "input", ""};
  const dcep::Open events{true, dcep::Reliability::Reliable, 0, 0, "events", ""};
  const dcep::Open status{true, dcep::Reliability::Reliable, 0, 0, "status", ""};
  std::vector<std::uint16_t> streams;
  for (const auto& o : {input, events, status}) {
    auto s = link.browser.assoc->open(o);
    ASSERT_TRUE(s) << s.error().message();
    streams.push_back(*s);
  }
  EXPECT_EQ(streams, (std::vector<std::uint16_t>{0, 2, 4}));  // the DTLS client's even streams
  // The receiving end learns of a channel from its OPEN, so the test waits for all three before it
  // sends anything back.
  ASSERT_TRUE(link.until([&] { return link.ours.opened.size() == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link.ours.opened[i].first, streams[i]);
  EXPECT_EQ(link.ours.opened[0].second, input);
  EXPECT_EQ(link.ours.opened[2].second, status);

  // Binary input, a text status message back, and empty messages of both kinds.
  const Bytes pad{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(link.browser.assoc->send(streams[0], pad, false));
  ASSERT_TRUE(link.browser.assoc->send(streams[1], {}, false));
  ASSERT_TRUE(link.browser.assoc->send(streams[2], {}, true));
  ASSERT_TRUE(link.ours.assoc->send(streams[2], bytes(R"({"state":"waiting"})"), true));
  ASSERT_TRUE(link.until([&] { return link.ours.messages.size() == 3 && link.browser.messages.size() == 1; }));
  std::vector<Received> got = link.ours.messages;
  // Messages on different streams have no order among themselves, so they are sorted by stream
  // before being compared.
  std::sort(got.begin(), got.end(), [](const Received& a, const Received& b) { return a.stream < b.stream; });
  EXPECT_EQ(got[0].data, pad);
  EXPECT_FALSE(got[0].text);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_FALSE(got[1].text);
  EXPECT_TRUE(got[2].data.empty());
  EXPECT_TRUE(got[2].text);
  EXPECT_EQ(link.browser.messages[0].data, bytes(R"({"state":"waiting"})"));
  EXPECT_TRUE(link.browser.messages[0].text);

  // A message larger than one read arrives whole; one over the limit isn't sent.
  Bytes big(200000);
  // The bytes run 0, 31, 62 and so on modulo 256 (index 9 gives 279 - 256 = 23), so neighbouring
  // bytes differ and misjoined fragments are likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(link.browser.assoc->send(streams[1], big, false));
  ASSERT_TRUE(link.until([&] { return link.ours.messages.size() == 4; }));
  EXPECT_EQ(link.ours.messages[3].data, big);
  // One byte over the default limit of 262144. The size is checked before the channel is looked
  // up.
  EXPECT_TRUE(is(link.ours.assoc->send(streams[2], Bytes(262145), false).error(), ErrMessageTooLarge));
  // Stream 7 was not opened by either end.
  EXPECT_TRUE(is(link.ours.assoc->send(7, pad, false).error(), ErrNoSuchChannel));
}

// Checks that one closeChannel() call is enough for both ends: the receiving end answers the reset
// by itself, and each reports the close exactly once.
TEST(Sctp, AChannelClosedByTheBrowserClosesBothWays) {
  Link link;
  ASSERT_TRUE(link.until([&] { return link.ours.state == State::Connected; }));
  auto events = link.browser.assoc->open({true, dcep::Reliability::Reliable, 0, 0, "events", ""});
  auto status = link.browser.assoc->open({true, dcep::Reliability::Reliable, 0, 0, "status", ""});
  ASSERT_TRUE(events && status);
  ASSERT_TRUE(link.until([&] { return link.ours.opened.size() == 2; }));

  link.browser.assoc->closeChannel(*events);
  ASSERT_TRUE(link.until([&] { return !link.ours.closed.empty() && !link.browser.closed.empty(); }));
  EXPECT_EQ(link.ours.closed, std::vector<std::uint16_t>{*events});
  EXPECT_EQ(link.browser.closed, std::vector<std::uint16_t>{*events});
  // The entry left the map when the close completed, so sending now fails as it would for a stream
  // that was never opened.
  EXPECT_TRUE(is(link.ours.assoc->send(*events, Bytes{1}, false).error(), ErrNoSuchChannel));
  // The other channel is untouched.
  ASSERT_TRUE(link.ours.assoc->send(*status, bytes("still here"), true));
  ASSERT_TRUE(link.until([&] { return link.browser.messages.size() == 1; }));
}

// Destroying one end queues an ABORT, which the next pump hands to the other. until() skips the
// destroyed end from then on.
TEST(Sctp, TheOtherEndGoingAwayClosesTheAssociation) {
  Link link;
  ASSERT_TRUE(link.until([&] { return link.ours.state == State::Connected; }));
  link.browser.assoc.reset();  // aborts
  EXPECT_TRUE(link.until([&] { return link.ours.state == State::Closed; }));
}

}  // namespace
}  // namespace hp::stream::transport
