/*
 * Turns RTCP datagrams into plain structs, writes sender reports, and derives loss, delay and rate
 * from what comes back. parse walks a datagram packet by packet and gathers everything into one
 * Feedback, so an error late in it discards what was read before. An ntpTime value written by
 * senderReport returns as a block's lastSR, from which roundTrip gets the delay that
 * LinkMeter::report takes. LinkMeter::feedback looks up sizes stored by sent, so sent has to come
 * first for a packet to count towards the rate. SendHistory cycles a fixed pool of buffers: lend,
 * fill, then keep or giveBack, with find reading what is held.
 */
#include "stream/transport/rtcp.h"

#include "core/bytes.h"

#include <algorithm>

namespace hp::stream::transport::rtcp {
namespace {

std::uint32_t be24(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

constexpr std::uint8_t PtSR = 200, PtRR = 201, PtRTPFB = 205, PtPSFB = 206;

// Shared by sender and receiver reports, which differ only in where their blocks begin. Bytes
// after the last counted block are ignored.
Result<void> reportBlocks(std::span<const std::uint8_t> body, int count, Feedback& out) {
  if (body.size() < std::size_t(count) * 24) return fail(ErrBadRtcp.withSuffix("report blocks cut short"));
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* p = body.data() + 24 * i;
    ReportBlock b;
    b.ssrc = be32(p);
    b.fractionLost = p[4];
    std::uint32_t lost = be24(p + 5);
    // The count is a signed 24-bit number, so its sign bit is spread over the top byte: 0xFFFFFF
    // becomes -1, not 16777215.
    b.cumulativeLost = lost & 0x800000 ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
    b.highestSeq = be32(p + 8);
    b.jitter = be32(p + 12);
    b.lastSR = be32(p + 16);
    b.delaySinceLastSR = be32(p + 20);
    out.reports.push_back(b);
  }
  return ok();
}

// Works in two passes, because the receive deltas start only after the last status chunk: first
// one symbol per packet, then the delta that symbol calls for. The message joins the output only
// once it has been read completely.
Result<void> transportFeedback(std::span<const std::uint8_t> fci, std::uint32_t mediaSsrc, Feedback& out) {
  if (fci.size() < 8) return fail(ErrBadRtcp.withSuffix("transport feedback cut short"));
  TransportFeedback tf;
  tf.mediaSsrc = mediaSsrc;
  tf.baseSeq = be16(fci.data());
  const std::uint16_t count = be16(fci.data() + 2);
  std::int32_t ref = static_cast<std::int32_t>(be24(fci.data() + 4));
  // Sign extension from 24 bits: 0xFFFFFF becomes -1, which is a reference time of -64000 us.
  if (ref & 0x800000) ref -= 0x1000000;
  tf.referenceTimeUs = std::int64_t(ref) * 64000;
  tf.feedbackCount = fci[7];

  // Packet status chunks until every status is known.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  std::size_t at = 8;
  while (symbols.size() < count) {
    // The offset never passes the end, since each step checks before advancing, so this unsigned
    // subtraction cannot wrap. A run of length zero adds no symbol but still uses up two bytes, so
    // the loop ends here at the latest.
    if (fci.size() - at < 2) return fail(ErrBadRtcp.withSuffix("status chunks cut short"));
    const std::uint16_t chunk = be16(fci.data() + at);
    at += 2;
    const std::size_t left = count - symbols.size();
    if (!(chunk & 0x8000)) {  // run length
      const std::uint8_t sym = (chunk >> 13) & 0x03;
      // The last chunk may describe more packets than the message counts, so the excess is cut.
      // For example, 0x2005 means symbol 1 five times, but with three statuses left only three are
      // added.
      const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, left);
      symbols.insert(symbols.end(), run, sym);
    } else if (!(chunk & 0x4000)) {  // 14 one-bit symbols
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> i) & 0x01);
    } else {  // 7 two-bit symbols
      for (int i = 6; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> (2 * i)) & 0x03);
    }
  }
  // Deltas accumulate in 250 us steps from one received packet to the next, and lost packets leave
  // the time alone. From 640000 us, a one-byte delta of 4 gives 641000, then a two-byte delta of
  // -2 gives 640500.
  std::int64_t t = tf.referenceTimeUs;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    TransportFeedback::Packet p;
    // The cast wraps the sequence number: base 65535 is followed by 0.
    p.seq = static_cast<std::uint16_t>(tf.baseSeq + i);
    if (symbols[i] == 1) {
      if (fci.size() - at < 1) return fail(ErrBadRtcp.withSuffix("receive deltas cut short"));
      t += std::int64_t(fci[at]) * 250;
      at += 1;
      p.received = true;
    } else if (symbols[i] == 2) {
      if (fci.size() - at < 2) return fail(ErrBadRtcp.withSuffix("receive deltas cut short"));
      t += std::int64_t(static_cast<std::int16_t>(be16(fci.data() + at))) * 250;
      at += 2;
      p.received = true;
    } else if (symbols[i] == 3) {
      return fail(ErrBadRtcp.withSuffix("reserved packet status"));
    }
    if (p.received) p.arrivalUs = t;
    tf.packets.push_back(p);
  }
  out.transport.push_back(std::move(tf));
  return ok();
}

}  // namespace

Result<Feedback> parse(std::span<const std::uint8_t> d) {
  Feedback out;
  if (d.size() < 4) return fail(ErrBadRtcp.withSuffix("too short"));
  while (!d.empty()) {
    if (d.size() < 4 || (d[0] >> 6) != 2) return fail(ErrBadRtcp.withSuffix("bad header"));
    // The length field counts 32-bit words less one, so 6 means 28 bytes. The result is at least
    // 4, which guarantees that the loop advances.
    const std::size_t len = (std::size_t(be16(d.data() + 2)) + 1) * 4;
    if (len > d.size()) return fail(ErrBadRtcp.withSuffix("length beyond the datagram"));
    std::span<const std::uint8_t> pkt = d.first(len);
    // Padding may only end the last packet of a compound.
    if (pkt[0] & 0x20) {
      if (len != d.size()) return fail(ErrBadRtcp.withSuffix("padding inside a compound"));
      const std::size_t pad = pkt[len - 1];
      // The last byte counts the padding including itself, so zero is impossible, and the four
      // header bytes must remain. What is left can still be too short for its type, hence the size
      // checks below.
      if (pad == 0 || pad > len - 4) return fail(ErrBadRtcp.withSuffix("bad padding"));
      pkt = pkt.first(len - pad);
    }
    const int countOrFmt = pkt[0] & 0x1F;
    const std::uint8_t pt = pkt[1];
    switch (pt) {
      case PtSR:
        if (pkt.size() < 28) return fail(ErrBadRtcp.withSuffix("sender report cut short"));
        HP_CHECK(reportBlocks(pkt.subspan(28), countOrFmt, out));
        break;
      case PtRR:
        if (pkt.size() < 8) return fail(ErrBadRtcp.withSuffix("receiver report cut short"));
        HP_CHECK(reportBlocks(pkt.subspan(8), countOrFmt, out));
        break;
      case PtRTPFB:
      case PtPSFB: {
        if (pkt.size() < 12) return fail(ErrBadRtcp.withSuffix("feedback cut short"));
        const std::uint32_t media = be32(pkt.data() + 8);
        std::span<const std::uint8_t> fci = pkt.subspan(12);
        if (pt == PtRTPFB && countOrFmt == 1) {
          Nack n;
          n.mediaSsrc = media;
          for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
            // An entry names one lost packet and a bitmask of the 16 after it: pid 100 with blp
            // 0x0005 asks for 100, 101 and 103.
            const std::uint16_t pid = be16(fci.data() + i), blp = be16(fci.data() + i + 2);
            n.seqs.push_back(pid);
            for (int b = 0; b < 16; ++b)
              if (blp & (1u << b)) n.seqs.push_back(static_cast<std::uint16_t>(pid + b + 1));
          }
          out.nacks.push_back(std::move(n));
        } else if (pt == PtRTPFB && countOrFmt == 15) {
          HP_CHECK(transportFeedback(fci, media, out));
        } else if (pt == PtPSFB && countOrFmt == 1) {
          out.pictureLoss.push_back(media);
        } else if (pt == PtPSFB && countOrFmt == 4) {
          // Full-intra entries each carry their own target SSRC, so the one in the packet header
          // is not used.
          for (std::size_t i = 0; i + 8 <= fci.size(); i += 8) out.fullIntra.push_back(be32(fci.data() + i));
        }
        break;
      }
      default: break;  // SDES, BYE, XR, REMB and the rest: nothing we act on
    }
    ++out.packets;
    // Advances by the full length, as pkt may have lost its padding.
    d = d.subspan(len);
  }
  return out;
}

std::vector<std::uint8_t> senderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtpTimestamp,
                                       std::uint32_t packetCount, std::uint32_t octetCount) {
  // Version 2 with a block count of zero; the length of 6 stands for the 28 bytes built here and
  // must change if fields are added.
  std::vector<std::uint8_t> b{0x80, PtSR, 0, 6};
  put32(b, ssrc);
  put32(b, static_cast<std::uint32_t>(ntp >> 32));
  put32(b, static_cast<std::uint32_t>(ntp));
  put32(b, rtpTimestamp);
  put32(b, packetCount);
  put32(b, octetCount);
  return b;
}

std::uint64_t ntpTime(std::chrono::system_clock::time_point t) {
  constexpr std::uint64_t epochOffset = 2208988800ull;  // 1900 to 1970
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(us / 1000000) + epochOffset;
  // Scales the microseconds to 1/2^32 s: 500000 becomes 0x80000000. The shifted value stays below
  // 2^52, so it fits.
  const std::uint64_t frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

std::optional<std::chrono::microseconds> roundTrip(const ReportBlock& b, std::uint32_t arrival) {
  if (b.lastSR == 0) return std::nullopt;
  // All three are in 1/65536 s and wrap together, so the unsigned difference holds across a wrap.
  // Arrival 0x30000, lastSR 0x10000 and a delay of 0x18000 leave 0x8000, or 500000 us.
  const std::uint32_t rtt = arrival - b.lastSR - b.delaySinceLastSR;
  // A negative result (clock steps, a bogus report) wraps to a huge one.
  if (rtt > 0x7FFFFFFF) return std::nullopt;
  return std::chrono::microseconds((std::uint64_t(rtt) * 1000000) >> 16);
}

// Every slot owns a buffer from the start and the spares begin in the free list. Each buffer is
// then in a slot, free or lent, which lets keep swap buffers without allocating. At least one slot
// exists, as next_ is taken modulo their number.
SendHistory::SendHistory(std::chrono::milliseconds keep, std::size_t slots)
    : keep_(keep),
      storage_(new std::uint8_t[(std::max<std::size_t>(slots, 1) + Spare) * BufferBytes]),
      slots_(std::max<std::size_t>(slots, 1)) {
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].bytes = storage_.get() + i * BufferBytes;
  for (std::size_t i = 0; i < Spare; ++i) free_.push_back(storage_.get() + (slots_.size() + i) * BufferBytes);
}

std::span<std::uint8_t> SendHistory::lend() {
  if (free_.empty()) return {};
  std::uint8_t* b = free_.back();
  free_.pop_back();
  return {b, BufferBytes};
}

void SendHistory::giveBack(std::span<std::uint8_t> lent) {
  if (lent.data()) free_.push_back(lent.data());
}

void SendHistory::keep(std::span<std::uint8_t> lent, std::size_t size, std::uint16_t seq, Clock::time_point now) {
  Slot& s = slots_[next_];
  // Clears the index only if it still points at this slot. If the same number was kept again in a
  // newer slot, that entry must survive.
  if (s.used && bySeq_[s.seq] == next_ + 1) bySeq_[s.seq] = 0;
  // Has to precede the assignment below, which overwrites the pointer. Spans that find returned
  // for this packet point into a buffer that can now be refilled.
  free_.push_back(s.bytes);  // the oldest packet's buffer is the next one lent
  s = {lent.data(), std::min(size, BufferBytes), true, seq, now};
  bySeq_[seq] = static_cast<std::uint32_t>(next_ + 1);
  next_ = (next_ + 1) % slots_.size();
}

// With every spare lent out, the packet is not stored and a later find will miss it.
void SendHistory::remember(std::uint16_t seq, std::span<const std::uint8_t> packet, Clock::time_point now) {
  auto b = lend();
  if (b.empty()) return;
  const std::size_t n = std::min(packet.size(), b.size());
  std::copy_n(packet.begin(), n, b.begin());
  keep(b, n, seq, now);
}

std::optional<std::span<const std::uint8_t>> SendHistory::find(std::uint16_t seq, Clock::time_point now) const {
  const std::uint32_t i = bySeq_[seq];
  if (!i) return std::nullopt;
  const Slot& s = slots_[i - 1];
  // Age is checked here because slots are only emptied by newer packets, so a slow stream leaves
  // old ones in place.
  if (!s.used || s.seq != seq || now - s.at > keep_) return std::nullopt;
  return std::span<const std::uint8_t>(s.bytes, s.size);
}

void LinkMeter::sent(std::uint16_t seq, std::size_t bytes) {
  // A newer packet overwrites the one 4096 numbers earlier: 904 and 5000 share an entry, and the
  // stored number tells them apart.
  Sent& s = sent_[seq % sent_.size()];
  s = {true, seq, static_cast<std::uint32_t>(bytes)};
}

// Replaces the previous report's figures, except that a missing round trip leaves the last known
// one. A fraction of 64 is 25 percent; jitter of 900 at 90000 Hz is 10 ms, and without a clock
// rate it is -1.
void LinkMeter::report(const ReportBlock& b, std::uint32_t clockRate, std::optional<std::chrono::microseconds> rtt) {
  report_.lossPercent = b.fractionLost * 100.0 / 256.0;
  report_.lostTotal = std::max<std::int64_t>(b.cumulativeLost, 0);  // duplicates may make it negative
  report_.jitterMs = clockRate ? b.jitter * 1000.0 / clockRate : -1;
  if (rtt) report_.roundTripMs = static_cast<double>(rtt->count()) / 1000.0;
}

void LinkMeter::feedback(const TransportFeedback& f, Clock::time_point now) {
  Batch b;
  b.at = now;
  bool any = false;
  for (const auto& p : f.packets) {
    if (!p.received) {
      ++b.lost;
      continue;
    }
    ++b.received;
    const Sent& s = sent_[p.seq % sent_.size()];
    // Already counted as received, but with its size unknown it adds neither bytes nor arrival
    // time.
    if (!s.used || s.seq != p.seq) continue;
    b.bytes += s.bytes;
    // The first match sets both ends of the span; comparing with the initial 0 would stretch it
    // back to time zero.
    b.firstUs = any ? std::min(b.firstUs, p.arrivalUs) : p.arrivalUs;
    b.lastUs = any ? std::max(b.lastUs, p.arrivalUs) : p.arrivalUs;
    any = true;
  }
  if (b.received + b.lost == 0) return;
  batches_.push_back(b);
  while (!batches_.empty() && now - batches_.front().at > window_) batches_.pop_front();
}

peer::LinkFigures LinkMeter::figures(Clock::time_point now) const {
  peer::LinkFigures out = report_;
  int received = 0, lost = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> first, last;
  for (const auto& b : batches_) {
    // Old batches are dropped only when feedback arrives, so after a silence they have to be
    // skipped here.
    if (now - b.at > window_) continue;
    received += b.received;
    lost += b.lost;
    // Without bytes the batch's arrival times were never set and would distort the span.
    if (!b.bytes) continue;
    bytes += b.bytes;
    first = first ? std::min(*first, b.firstUs) : b.firstUs;
    last = last ? std::max(*last, b.lastUs) : b.lastUs;
  }
  // Loss is over all reported packets: 10 lost and 190 received give 5 percent. The rate divides
  // bits by milliseconds, so 125000 bytes over 1000 ms are 1000 kbit/s.
  if (received + lost > 0) out.deliveredLossPercent = lost * 100.0 / (received + lost);
  // Too short a span says nothing about a rate.
  if (first && *last - *first >= 100000) out.deliveredKbps = static_cast<double>(bytes) * 8.0 / ((*last - *first) / 1000.0);
  return out;
}

}  // namespace hp::stream::transport::rtcp
