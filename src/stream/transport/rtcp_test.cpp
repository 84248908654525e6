#include <gtest/gtest.h>

#include <set>

#include "stream/transport/rtcp.h"

namespace hp::stream::transport::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
// One RTCP packet: header with count/format and type, then the body (padded to words).
Bytes packet(int countOrFmt, std::uint8_t pt, Bytes body) {
  while (body.size() % 4) body.push_back(0);
  Bytes b{static_cast<std::uint8_t>(0x80 | countOrFmt), pt};
  // The field holds the packet's words less one, and the header is exactly one word, so the body's
  // word count is already the right value.
  put16(b, static_cast<std::uint16_t>(body.size() / 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// A compound is just packets laid end to end; each one's length field leads to the next.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The common start of feedback packets, two SSRCs, followed by the part that depends on the
// format. An empty fci makes a complete picture-loss request.
Bytes feedbackBody(std::uint32_t media, const Bytes& fci) {
  Bytes b;
  put32(b, 0x0B0B0B0B);  // sender
  put32(b, media);
  b.insert(b.end(), fci.begin(), fci.end());
  return b;
}

// All bytes differ, so a field read in the wrong order or from the wrong offset shows up.
constexpr std::uint32_t kVideo = 0x11223344, kAudio = 0x55667788;

// What a browser's receiver sends in one datagram while watching.
Bytes browserCompound() {
  Bytes rr;
  put32(rr, 0x0B0B0B0B);
  put32(rr, kVideo);
  rr.push_back(25);
  rr.insert(rr.end(), {0xFF, 0xFF, 0xFE});  // cumulative lost -2 (duplicates)
  put32(rr, 0x00011234);
  put32(rr, 90);
  put32(rr, 0x12345678);
  put32(rr, 0x00010000);
  put32(rr, kAudio);
  // Fraction lost 0, then the 24-bit loss count 3: the positive counterpart to the negative count
  // above.
  rr.insert(rr.end(), {0, 0, 0, 3});
  put32(rr, 500);
  put32(rr, 4);
  put32(rr, 0);
  put32(rr, 0);
  // One item of type 1 with four characters; the zeros end the list and fill the last word. The
  // parser only has to step over it and count it.
  Bytes sdes{0x0B, 0x0B, 0x0B, 0x0B, 1, 4, 'a', 'b', 'c', 'd', 0, 0};
  Bytes nack;
  put16(nack, 100);
  put16(nack, 0b101);  // 101 and 103 too
  put16(nack, 65535);
  put16(nack, 0b1);  // wraps to 0
  Bytes fir;
  put32(fir, kVideo);
  // The top byte is the request's own sequence number, 7, which the parser does not report.
  put32(fir, 0x07000000);
  // Transport feedback from 1000: received, received, lost, received late, received.
  Bytes tw;
  put16(tw, 1000);
  put16(tw, 5);
  tw.insert(tw.end(), {0, 0, 1, 3});  // reference time 1 (64 ms), feedback count 3
  put16(tw, 0xD490);                  // two-bit symbols 1 1 0 2 1 0 0
  tw.insert(tw.end(), {4, 8});        // +1 ms, +2 ms
  put16(tw, 0xFFFC);                  // -1 ms
  tw.push_back(0);                    // +0
  // The transport feedback comes to 23 bytes of body, so packet() adds a zero byte without setting
  // the padding bit. The parser stops after the last delta and leaves that byte alone. The FIR has
  // media SSRC 0, which shows that its target is taken from the entry.
  return cat({packet(2, 201, rr), packet(1, 202, sdes), packet(1, 205, feedbackBody(kVideo, nack)),
              packet(1, 206, feedbackBody(kVideo, {})), packet(4, 206, feedbackBody(0, fir)),
              packet(15, 205, feedbackBody(kVideo, tw))});
}

TEST(Rtcp, ReadsABrowsersCompoundPacket) {
  auto f = parse(browserCompound());
  ASSERT_TRUE(f) << f.error().message();
  // Six, because the skipped source description counts as well.
  EXPECT_EQ(f->packets, 6);
  ASSERT_EQ(f->reports.size(), 2u);
  EXPECT_EQ(f->reports[0].ssrc, kVideo);
  EXPECT_EQ(f->reports[0].fractionLost, 25);
  EXPECT_EQ(f->reports[0].cumulativeLost, -2);
  EXPECT_EQ(f->reports[0].highestSeq, 0x00011234u);
  EXPECT_EQ(f->reports[0].jitter, 90u);
  EXPECT_EQ(f->reports[0].lastSR, 0x12345678u);
  EXPECT_EQ(f->reports[0].delaySinceLastSR, 0x00010000u);
  EXPECT_EQ(f->reports[1].ssrc, kAudio);
  EXPECT_EQ(f->reports[1].cumulativeLost, 3);

  ASSERT_EQ(f->nacks.size(), 1u);
  EXPECT_EQ(f->nacks[0].mediaSsrc, kVideo);
  EXPECT_EQ(f->nacks[0].seqs, (std::vector<std::uint16_t>{100, 101, 103, 65535, 0}));
  EXPECT_EQ(f->pictureLoss, std::vector<std::uint32_t>{kVideo});
  EXPECT_EQ(f->fullIntra, std::vector<std::uint32_t>{kVideo});

  ASSERT_EQ(f->transport.size(), 1u);
  const auto& tf = f->transport[0];
  EXPECT_EQ(tf.baseSeq, 1000);
  EXPECT_EQ(tf.feedbackCount, 3);
  EXPECT_EQ(tf.referenceTimeUs, 64000);
  ASSERT_EQ(tf.packets.size(), 5u);
  // From the reference time of 64000 us: 4 * 250 gives 65000, 8 * 250 gives 67000, the lost packet
  // stays 0, -4 * 250 gives 66000, and a delta of 0 repeats it.
  const std::pair<bool, std::int64_t> want[] = {{true, 65000}, {true, 67000}, {false, 0}, {true, 66000}, {true, 66000}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tf.packets[i].seq, 1000 + i);
    EXPECT_EQ(tf.packets[i].received, want[i].first) << i;
    EXPECT_EQ(tf.packets[i].arrivalUs, want[i].second) << i;
  }
}

// Covers the two chunk forms the compound lacks, plus a negative reference time and sequence
// numbers that wrap. Both messages travel in one datagram, so their results must also stay
// separate and in order.
TEST(Rtcp, ReadsEveryKindOfStatusChunk) {
  // Run length: 20 packets from 65530 (wrapping), each 250 us after the last.
  Bytes run;
  put16(run, 65530);
  put16(run, 20);
  run.insert(run.end(), {0xFF, 0xFF, 0xFF, 0});  // reference time -1 (-64 ms)
  // The top bit 0 marks a run, the next two bits hold symbol 1 (a one-byte delta), and the low 13
  // bits the length 20.
  put16(run, 0x2000 | 20);
  run.insert(run.end(), 20, 1);
  // One-bit vector: received, lost, received (the other 11 symbols are beyond the count).
  Bytes bits;
  put16(bits, 7);
  put16(bits, 3);
  bits.insert(bits.end(), {0, 0, 0, 1});
  put16(bits, 0xA800);
  // Two deltas for three packets, since the lost one in the middle has none.
  bits.insert(bits.end(), {1, 1});
  auto f = parse(cat({packet(15, 205, feedbackBody(kVideo, run)), packet(15, 205, feedbackBody(kVideo, bits))}));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->transport.size(), 2u);
  const auto& a = f->transport[0];
  ASSERT_EQ(a.packets.size(), 20u);
  EXPECT_EQ(a.referenceTimeUs, -64000);
  // 65530 + 6 is 65536, which wraps to 0.
  EXPECT_EQ(a.packets[6].seq, 0);
  EXPECT_TRUE(a.packets[19].received);
  EXPECT_EQ(a.packets[19].arrivalUs, -64000 + 20 * 250);
  const auto& b = f->transport[1];
  ASSERT_EQ(b.packets.size(), 3u);
  EXPECT_TRUE(b.packets[0].received);
  EXPECT_FALSE(b.packets[1].received);
  EXPECT_TRUE(b.packets[2].received);
  // One unit for the first packet and one for the third make 2 * 250 us.
  EXPECT_EQ(b.packets[2].arrivalUs, 500);
}

TEST(Rtcp, ReducedSizeAndUnknownPacketsRead) {
  // A lone request with no report in front of it, as reduced-size RTCP allows.
  auto pli = parse(packet(1, 206, feedbackBody(kVideo, {})));
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->pictureLoss, std::vector<std::uint32_t>{kVideo});
  // An extended report and a goodbye are read past.
  auto other = parse(cat({packet(0, 207, {0, 0, 0, 1, 5, 0, 0, 0}), packet(1, 203, {0, 0, 0, 1})}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->packets, 2);
  // Padding at the end of the last packet.
  Bytes padded = packet(1, 206, feedbackBody(kVideo, {0, 0, 0, 4}));
  // The last body byte, 4, now counts as the padding length. Removing four bytes leaves 12, just
  // enough for both SSRCs.
  padded[0] |= 0x20;
  auto p = parse(padded);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->pictureLoss.size(), 1u);
}

TEST(Rtcp, RefusesDatagramsThatDontHold) {
  const Bytes good = browserCompound();
  // Each edit gets its own copy of the good datagram, so the cases cannot affect one another.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  Bytes shortTwcc;
  put16(shortTwcc, 1);
  put16(shortTwcc, 3);
  shortTwcc.insert(shortTwcc.end(), {0, 0, 0, 0});
  // packet() fills the body with two zero bytes, which read as the first two deltas; it is the
  // third that runs out.
  put16(shortTwcc, 0x2000 | 3);  // three received, deltas missing
  Bytes reserved;
  put16(reserved, 1);
  put16(reserved, 1);
  reserved.insert(reserved.end(), {0, 0, 0, 0});
  put16(reserved, 0x6001);  // run of symbol 3
  Bytes midPad = cat({packet(1, 206, feedbackBody(kVideo, {})), packet(1, 206, feedbackBody(kVideo, {}))});
  // The first packet is 12 bytes of a 24-byte datagram, so it is refused for its place before its
  // padding length is looked at.
  midPad[0] |= 0x20;
  // The first packet of the good datagram has 48 bytes of blocks, so a first byte of 0x83 claims
  // three blocks, or 72 bytes, and fails. The lone 0x80 at the end has the right version but is
  // too short for a header.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0x80, 201, 0}},
      {"version 1", with([](Bytes& b) { b[0] = 0x42; })},
      {"length beyond the datagram", with([](Bytes& b) { b[3] += 1; })},
      {"trailing bytes", with([](Bytes& b) { b.push_back(0x80); })},
      {"more report blocks than bytes", with([](Bytes& b) { b[0] = 0x83; })},
      {"transport feedback deltas missing", packet(15, 205, feedbackBody(kVideo, shortTwcc))},
      {"reserved status symbol", packet(15, 205, feedbackBody(kVideo, reserved))},
      {"padding before the last packet", midPad},
      {"feedback without media source", packet(1, 206, {0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    auto f = parse(c.bytes);
    EXPECT_FALSE(f) << c.what;
    // The parser adds a suffix for each reason, and the error must still be recognised as
    // ErrBadRtcp.
    if (!f) EXPECT_TRUE(is(f.error(), ErrBadRtcp)) << c.what;
  }
}

TEST(Rtcp, SenderReportsAndRoundTrips) {
  // The half second makes the fraction exactly 0x80000000, so it can be compared without rounding.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 500ms;
  const std::uint64_t ntp = ntpTime(t);
  EXPECT_EQ(ntp >> 32, 1700000000ull + 2208988800ull);
  EXPECT_EQ(ntp & 0xFFFFFFFF, 0x80000000ull);

  Bytes sr = senderReport(kVideo, ntp, 90000, 10, 12000);
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(sr[3], 6);
  // The report is read back by the parser, which checks its length field, and with a count of zero
  // it yields no blocks.
  auto f = parse(sr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->packets, 1);
  EXPECT_TRUE(f->reports.empty());

  ReportBlock b;
  // The shift and the cast keep the middle 32 bits: the low 16 of the seconds and the high 16 of
  // the fraction.
  b.lastSR = static_cast<std::uint32_t>(ntp >> 16);
  b.delaySinceLastSR = 0x00020000;  // 2 s held by the browser
  // 0xCCD is 3277, and 3277 / 65536 s is about 50003 us, hence the tolerance below.
  const std::uint32_t arrival = b.lastSR + 0x00020000 + 0x00000CCD;  // 50 ms on the wire
  auto rtt = roundTrip(b, arrival);
  ASSERT_TRUE(rtt);
  EXPECT_NEAR(static_cast<double>(rtt->count()), 50000, 20);
  b.lastSR = 0;
  EXPECT_FALSE(roundTrip(b, arrival));
}

TEST(Rtcp, HistoryAnswersForAboutASecond) {
  SendHistory h(1000ms, 8);
  const SendHistory::Clock::time_point t0{};
  const Bytes pkt{0x80, 102, 0, 5};
  h.remember(65534, pkt, t0);
  h.remember(65535, pkt, t0 + 10ms);
  h.remember(0, pkt, t0 + 20ms);
  auto p = h.find(65535, t0 + 1000ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->begin(), p->end()), pkt);
  EXPECT_TRUE(h.find(0, t0 + 1020ms));
  EXPECT_FALSE(h.find(65534, t0 + 1001ms));  // too old
  EXPECT_FALSE(h.find(1, t0));                // never sent
  // Eight packets are held: the ninth makes room by forgetting the oldest.
  for (std::uint16_t seq = 1; seq <= 5; ++seq) h.remember(seq, pkt, t0 + 30ms);
  EXPECT_TRUE(h.find(65534, t0 + 30ms));
  h.remember(6, pkt, t0 + 30ms);
  EXPECT_FALSE(h.find(65534, t0 + 30ms));
  EXPECT_TRUE(h.find(65535, t0 + 30ms));
}

// A packet received into a lent buffer stays where it is: what find() gives is that very
// buffer, and the buffers lent are always ones nothing held still points to.
TEST(Rtcp, HistoryKeepsLentBuffersInPlace) {
  SendHistory h(1000ms, 4);
  const SendHistory::Clock::time_point t0{};
  std::set<const std::uint8_t*> held;
  for (std::uint16_t seq = 100; seq < 140; ++seq) {
    auto b = h.lend();
    ASSERT_EQ(b.size(), SendHistory::BufferBytes);
    EXPECT_FALSE(held.contains(b.data())) << "lent a buffer still held for " << seq;
    b[0] = static_cast<std::uint8_t>(seq);
    h.keep(b, 1200, seq, t0);
    auto p = h.find(seq, t0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data(), b.data());
    EXPECT_EQ(p->size(), 1200u);
    held.clear();
    for (std::uint16_t back = 0; back < 4; ++back) {
      auto q = h.find(static_cast<std::uint16_t>(seq - back), t0);
      if (seq - back >= 100) {
        ASSERT_TRUE(q) << seq - back;
        EXPECT_EQ((*q)[0], static_cast<std::uint8_t>(seq - back));
        held.insert(q->data());
      }
    }
  }
  // A lent buffer given back unused is lent again; beyond the spares there is none.
  std::vector<std::span<std::uint8_t>> out;
  for (std::size_t i = 0; i < SendHistory::Spare; ++i) out.push_back(h.lend());
  EXPECT_TRUE(h.lend().empty());
  h.giveBack(out.back());
  EXPECT_EQ(h.lend().data(), out.back().data());
}

// The figures a browser's reports give: its receiver report as it stands, the transport
// feedback over the last window only.
TEST(Rtcp, LinkFiguresFromReportsAndFeedback) {
  LinkMeter m(2000ms);
  const LinkMeter::Clock::time_point t0{std::chrono::seconds(50)};
  EXPECT_FALSE(m.figures(t0).known());

  auto f = parse(browserCompound());
  ASSERT_TRUE(f);
  m.report(f->reports[0], 90000, 40ms);
  m.report(f->reports[0], 90000, std::nullopt);  // no new echo: the last round trip stands
  for (std::uint16_t seq = 1; seq <= 10; ++seq) m.sent(seq, 1000);
  TransportFeedback tf;
  for (std::uint16_t seq = 1; seq <= 10; ++seq) {
    const bool lost = seq == 3 || seq == 7;
    tf.packets.push_back({seq, !lost, lost ? 0 : 20000 * (seq - 1)});
  }
  tf.packets.push_back({11, true, 200000});  // never sent by us (as far as we remember)
  m.feedback(tf, t0);

  auto fig = m.figures(t0 + 1s);
  EXPECT_TRUE(fig.known());
  EXPECT_NEAR(fig.lossPercent, 25 * 100.0 / 256, 1e-9);
  EXPECT_EQ(fig.lostTotal, 0);  // duplicates made it negative
  EXPECT_NEAR(fig.jitterMs, 1.0, 1e-9);
  EXPECT_NEAR(fig.roundTripMs, 40.0, 1e-9);
  EXPECT_NEAR(fig.deliveredLossPercent, 2 * 100.0 / 11, 1e-9);
  // 8 known packets of 1000 bytes between the first arrival and the last one we sent.
  EXPECT_NEAR(fig.deliveredKbps, 8 * 8000.0 / 180.0, 1e-6);

  auto later = m.figures(t0 + 2001ms);
  EXPECT_LT(later.deliveredLossPercent, 0);
  EXPECT_LT(later.deliveredKbps, 0);
  EXPECT_NEAR(later.lossPercent, fig.lossPercent, 1e-9);
}

}  // namespace
}  // namespace hp::stream::transport::rtcp
