#include "stream/rtp.h"

#include "core/bytes.h"

#include <algorithm>
#include <cstring>

namespace hp::stream {
namespace {


constexpr std::uint16_t kOneByteProfile = 0xBEDE;

std::uint8_t validId(std::uint8_t id) { return id >= 1 && id <= 14 ? id : 0; }

// Extension elements built on the stack: this runs for every packet.
class Elements {
 public:
  bool add(const std::uint8_t* p, std::size_t n) {
    if (n_ + n > sizeof buf_) return false;
    std::memcpy(buf_ + n_, p, n);
    n_ += n;
    return true;
  }
  const std::uint8_t* data() const { return buf_; }
  std::size_t size() const { return n_; }

 private:
  std::uint8_t buf_[256];
  std::size_t n_ = 0;
};

}  // namespace

RtpRewriter::RtpRewriter(RtpTrackParams params, std::shared_ptr<TransportSeq> transportSeq, std::uint16_t firstSeq,
                         std::uint32_t firstTimestamp)
    : p_(params), transportSeq_(std::move(transportSeq)) {
  p_.playoutDelayId = validId(p_.playoutDelayId);
  p_.transportSeqId = validId(p_.transportSeqId);
  if (!transportSeq_) p_.transportSeqId = 0;
  // As if a packet just before the first one had been sent, so the first run is based like
  // any later one.
  lastSeq_ = static_cast<std::uint16_t>(firstSeq - 1);
  lastTs_ = firstTimestamp;
}

Result<std::size_t> RtpRewriter::rewrite(std::span<std::uint8_t> packet, std::size_t size, Clock::time_point arrival) {
  if (size < 12 || size > packet.size()) return fail(ErrNotRTP);
  std::uint8_t* b = packet.data();
  if ((b[0] >> 6) != 2) return fail(ErrNotRTP);
  std::size_t headerLen = 12 + 4 * std::size_t(b[0] & 0x0F);
  if (headerLen > size) return fail(ErrNotRTP);
  std::size_t payloadAt = headerLen;
  if (b[0] & 0x10) {
    if (headerLen + 4 > size) return fail(ErrNotRTP);
    payloadAt += 4 + 4 * std::size_t(be16(b + headerLen + 2));
    if (payloadAt > size) return fail(ErrNotRTP);
  }
  if ((b[0] & 0x20) && (b[size - 1] == 0 || payloadAt + b[size - 1] > size)) return fail(ErrNotRTP);

  std::uint16_t inSeq = be16(b + 2);
  std::uint32_t inTs = be32(b + 4);
  if (rebase_) {
    std::uint16_t outSeq = static_cast<std::uint16_t>(lastSeq_ + 1);
    std::uint32_t outTs = lastTs_;
    if (started_) {
      // Keep the media clock running through the gap, at least one tick ahead.
      auto gap = std::chrono::duration_cast<std::chrono::microseconds>(arrival - lastAt_).count();
      std::uint64_t ticks = gap > 0 ? std::uint64_t(gap) * p_.clockRate / 1000000 : 0;
      outTs = lastTs_ + static_cast<std::uint32_t>(std::max<std::uint64_t>(ticks, 1));
    }
    seqOffset_ = static_cast<std::uint16_t>(outSeq - inSeq);
    tsOffset_ = outTs - inTs;
    rebase_ = false;
    started_ = true;
  }
  std::uint16_t seq = static_cast<std::uint16_t>(inSeq + seqOffset_);
  std::uint32_t ts = inTs + tsOffset_;
  b[1] = static_cast<std::uint8_t>((b[1] & 0x80) | (p_.payloadType & 0x7F));
  put16(b + 2, seq);
  put32(b + 4, ts);
  put32(b + 8, p_.ssrc);
  // Only forward progress moves the base for the next run; a late packet must not pull it back.
  if (static_cast<std::int16_t>(seq - lastSeq_) > 0) lastSeq_ = seq;
  if (static_cast<std::int32_t>(ts - lastTs_) > 0) lastTs_ = ts;
  lastAt_ = arrival;
  return writeExtensions(packet, size, headerLen);
}

// Puts our elements into the one-byte header extension (RFC 8285), replacing elements with
// the same ids and keeping the others.
Result<std::size_t> RtpRewriter::writeExtensions(std::span<std::uint8_t> packet, std::size_t size,
                                                 std::size_t headerLen) {
  if (p_.playoutDelayId == 0 && p_.transportSeqId == 0) return size;
  std::uint8_t* b = packet.data();
  Elements ext;  // elements, without the 4-byte extension header
  std::size_t payloadAt = headerLen;
  if (b[0] & 0x10) {
    std::uint16_t profile = be16(b + headerLen);
    std::size_t len = 4 * std::size_t(be16(b + headerLen + 2));
    // Another extension form can't hold one-byte elements; such a packet goes out as it came.
    if (profile != kOneByteProfile) return size;
    const std::uint8_t* e = b + headerLen + 4;
    for (std::size_t i = 0; i < len;) {
      if (e[i] == 0) {  // padding between elements
        ++i;
        continue;
      }
      std::uint8_t id = e[i] >> 4;
      std::size_t n = std::size_t(e[i] & 0x0F) + 1;
      if (id == 15) break;  // reserved: stop reading
      if (i + 1 + n > len) return fail(ErrNotRTP);
      if (id != p_.playoutDelayId && id != p_.transportSeqId && !ext.add(e + i, 1 + n))
        return failf("rtp: header extension too long");
      i += 1 + n;
    }
    payloadAt += 4 + len;
  }
  if (p_.playoutDelayId) {
    // 12 bits of minimum (0), then 12 bits of maximum.
    const unsigned max = std::min<unsigned>(p_.playoutDelayMax, 0xFFF);
    std::uint8_t el[4] = {static_cast<std::uint8_t>(p_.playoutDelayId << 4 | 2), kPlayoutDelay[0],
                          static_cast<std::uint8_t>(max >> 8), static_cast<std::uint8_t>(max & 0xFF)};
    if (!ext.add(el, sizeof el)) return failf("rtp: header extension too long");
  }
  if (p_.transportSeqId) {
    std::uint16_t n = transportSeq_->next();
    std::uint8_t el[3] = {static_cast<std::uint8_t>(p_.transportSeqId << 4 | 1), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n)};
    if (!ext.add(el, sizeof el)) return failf("rtp: header extension too long");
  }
  while (ext.size() % 4) {
    std::uint8_t zero = 0;
    if (!ext.add(&zero, 1)) return failf("rtp: header extension too long");
  }

  std::size_t newPayloadAt = headerLen + 4 + ext.size();
  std::size_t payloadLen = size - payloadAt;
  if (newPayloadAt + payloadLen > packet.size()) return failf("rtp: no room for the header extension");
  std::memmove(b + newPayloadAt, b + payloadAt, payloadLen);
  b[0] |= 0x10;
  put16(b + headerLen, kOneByteProfile);
  put16(b + headerLen + 2, static_cast<std::uint16_t>(ext.size() / 4));
  std::memcpy(b + headerLen + 4, ext.data(), ext.size());
  return newPayloadAt + payloadLen;
}

bool startsKeyframe(std::span<const std::uint8_t> p, VideoCodec codec) {
  if (p.size() < 13 || (p[0] >> 6) != 2) return false;
  std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (at + 4 > p.size()) return false;
    at += 4 + 4 * std::size_t(be16(p.data() + at + 2));
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    if (p[end - 1] == 0 || p[end - 1] > end) return false;
    end -= p[end - 1];
  }
  if (at >= end) return false;
  const std::uint8_t* b = p.data() + at;
  const std::size_t n = end - at;
  if (codec == VideoCodec::VP8) {
    // Payload descriptor (RFC 7741): X, then the optional PictureID, TL0PICIDX and TID bytes;
    // a key frame starts where S is set with partition 0 and the frame header's P bit is 0.
    std::size_t d = 1;
    const bool start = (b[0] & 0x10) && (b[0] & 0x07) == 0;
    if (b[0] & 0x80) {
      if (n < 2) return false;
      const std::uint8_t x = b[1];
      d = 2;
      if (x & 0x80) {
        if (n <= d) return false;
        d += (b[d] & 0x80) ? 2 : 1;
      }
      if (x & 0x40) d += 1;
      if (x & 0x30) d += 1;
    }
    return start && d < n && (b[d] & 0x01) == 0;
  }
  auto keyNal = [](std::uint8_t type) { return type == 5 || type == 7; };
  const std::uint8_t type = b[0] & 0x1F;
  if (type == 24) return n > 3 && keyNal(b[3] & 0x1F);           // STAP-A: the first unit
  if (type == 28) return n > 1 && (b[1] & 0x80) && keyNal(b[1] & 0x1F);  // FU-A: its start
  return keyNal(type);
}

}  // namespace hp::stream
