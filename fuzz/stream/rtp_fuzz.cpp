// Feeds runs of arbitrary datagrams through one track's RTP rewriter, the way the pump does
// when FFmpeg's packets arrive, and checks what the browser would receive: a well-formed
// header with the negotiated values, the payload untouched, our extension elements written
// once and readable, numbering continuous within a run and moving forward across runs.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "stream/rtp.h"

namespace {

using hp::stream::RtpRewriter;
using Bytes = std::vector<std::uint8_t>;

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Element {
  std::uint8_t id;
  Bytes data;
};

// An RTP packet read on its own terms (RFC 3550, RFC 8285), independent of the rewriter.
struct Parsed {
  std::size_t headerLen = 0;  // fixed header and CSRCs
  bool hasExt = false;
  std::uint16_t profile = 0;
  Bytes ext;                  // extension body
  std::size_t payloadAt = 0;  // after the extension
  bool oneByteOK = true;      // the one-byte elements end inside the extension
  std::vector<Element> elements;  // up to a reserved id 15
};

std::optional<Parsed> parse(const std::uint8_t* b, std::size_t size) {
  if (size < 12 || (b[0] >> 6) != 2) return std::nullopt;
  Parsed p;
  p.headerLen = 12 + 4 * std::size_t(b[0] & 0x0F);
  if (p.headerLen > size) return std::nullopt;
  p.payloadAt = p.headerLen;
  if (b[0] & 0x10) {
    if (p.headerLen + 4 > size) return std::nullopt;
    p.hasExt = true;
    p.profile = be16(b + p.headerLen);
    std::size_t len = 4 * std::size_t(be16(b + p.headerLen + 2));
    if (p.headerLen + 4 + len > size) return std::nullopt;
    p.ext.assign(b + p.headerLen + 4, b + p.headerLen + 4 + len);
    p.payloadAt = p.headerLen + 4 + len;
    if (p.profile == 0xBEDE) {
      for (std::size_t i = 0; i < p.ext.size();) {
        if (p.ext[i] == 0) {
          ++i;
          continue;
        }
        std::uint8_t id = p.ext[i] >> 4;
        std::size_t n = std::size_t(p.ext[i] & 0x0F) + 1;
        if (id == 15) break;
        if (i + 1 + n > p.ext.size()) {
          p.oneByteOK = false;
          break;
        }
        p.elements.push_back({id, Bytes(p.ext.begin() + i + 1, p.ext.begin() + i + 1 + n)});
        i += 1 + n;
      }
    }
  }
  if (b[0] & 0x20) {
    std::uint8_t pad = b[size - 1];
    if (pad == 0 || p.payloadAt + pad > size) return std::nullopt;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  hp::stream::RtpTrackParams params;
  params.payloadType = in.ConsumeIntegral<std::uint8_t>();
  params.ssrc = in.ConsumeIntegral<std::uint32_t>();
  params.clockRate = in.ConsumeBool() ? 90000 : 48000;
  params.playoutDelayId = in.ConsumeIntegralInRange<std::uint8_t>(0, 16);
  params.transportSeqId = in.ConsumeIntegralInRange<std::uint8_t>(0, 16);
  // The answer maps each extension to its own id (RFC 8285); one id for both is not a
  // negotiation this track can get.
  if (params.transportSeqId == params.playoutDelayId) params.transportSeqId = 0;
  const bool shared = in.ConsumeBool();
  auto tseq = shared ? std::make_shared<hp::stream::TransportSeq>() : nullptr;
  const auto firstSeq = in.ConsumeIntegral<std::uint16_t>();
  const auto firstTs = in.ConsumeIntegral<std::uint32_t>();
  RtpRewriter rw(params, tseq, firstSeq, firstTs);

  auto valid = [](std::uint8_t id) { return id >= 1 && id <= 14; };
  const std::uint8_t playoutId = valid(params.playoutDelayId) ? params.playoutDelayId : 0;
  const std::uint8_t transportId = shared && valid(params.transportSeqId) ? params.transportSeqId : 0;

  // What was sent so far: the numbering a new run must continue.
  bool sentAny = false;
  std::uint16_t highSeq = static_cast<std::uint16_t>(firstSeq - 1);
  std::uint32_t highTs = firstTs;
  // The current run's offsets, once its first packet went out.
  bool runStarted = false;
  std::uint16_t seqOffset = 0;
  std::uint32_t tsOffset = 0;
  std::optional<std::uint16_t> lastTransport;

  RtpRewriter::Clock::time_point now{};
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      rw.newRun();
      runStarted = false;
    }
    // Arrivals move forward by at most a minute: a track silent for hours has long ended.
    now += std::chrono::microseconds(in.ConsumeIntegralInRange<std::uint32_t>(0, 60'000'000));
    const auto room = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const Bytes pkt = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1500));

    Bytes buf(pkt);
    buf.resize(pkt.size() + room);
    const auto before = parse(pkt.data(), pkt.size());
    auto got = rw.rewrite(buf, pkt.size(), now);

    if (!before) {
      REQUIRE(!got && hp::is(got.error(), hp::stream::ErrNotRTP));
      continue;
    }
    // A packet the reader accepts is refused only when elements have to be added: for a
    // broken one-byte element list, or for want of room.
    if (!got) {
      REQUIRE(playoutId || transportId);
      if (hp::is(got.error(), hp::stream::ErrNotRTP))
        REQUIRE(before->hasExt && before->profile == 0xBEDE && !before->oneByteOK);
      // The header was already renumbered; keep the model in step with what the pump drops.
      if (!runStarted) {
        seqOffset = static_cast<std::uint16_t>(be16(buf.data() + 2) - be16(pkt.data() + 2));
        tsOffset = be32(buf.data() + 4) - be32(pkt.data() + 4);
        runStarted = true;
      }
      const std::uint16_t seq = be16(buf.data() + 2);
      const std::uint32_t ts = be32(buf.data() + 4);
      if (static_cast<std::int16_t>(seq - highSeq) > 0) highSeq = seq;
      if (static_cast<std::int32_t>(ts - highTs) > 0) highTs = ts;
      sentAny = true;
      continue;
    }

    const std::size_t n = *got;
    REQUIRE(n >= 12 && n <= buf.size());
    const auto after = parse(buf.data(), n);
    REQUIRE(after.has_value());
    const std::uint8_t* o = buf.data();
    const std::uint8_t* p = pkt.data();

    // Fixed header: version, padding, CSRC count and marker kept; type and SSRC ours.
    REQUIRE((o[0] & 0xEF) == (p[0] & 0xEF));
    REQUIRE((o[1] & 0x80) == (p[1] & 0x80));
    REQUIRE((o[1] & 0x7F) == (params.payloadType & 0x7F));
    REQUIRE(be32(o + 8) == params.ssrc);
    REQUIRE(std::memcmp(o + 12, p + 12, before->headerLen - 12) == 0);
    // The payload (padding included) goes out byte for byte.
    REQUIRE(n - after->payloadAt == pkt.size() - before->payloadAt);
    REQUIRE(std::memcmp(o + after->payloadAt, p + before->payloadAt, n - after->payloadAt) == 0);

    if (!playoutId && !transportId) {
      REQUIRE(n == pkt.size() && std::memcmp(o + before->headerLen, p + before->headerLen, n - before->headerLen) == 0);
    } else if (before->hasExt && before->profile != 0xBEDE) {
      REQUIRE(n == pkt.size());  // a two-byte extension is passed on as it came
    } else {
      REQUIRE(before->oneByteOK && after->hasExt && after->profile == 0xBEDE && after->oneByteOK);
      // The elements that were there and aren't ours, in their order, then ours once each.
      std::vector<Element> kept;
      for (const auto& e : before->elements)
        if (e.id != playoutId && e.id != transportId) kept.push_back(e);
      std::size_t at = 0;
      for (const auto& e : kept) {
        REQUIRE(at < after->elements.size() && after->elements[at].id == e.id && after->elements[at].data == e.data);
        ++at;
      }
      int playouts = 0, transports = 0;
      for (; at < after->elements.size(); ++at) {
        const auto& e = after->elements[at];
        if (playoutId && e.id == playoutId) {
          ++playouts;
          REQUIRE(e.data == Bytes(std::begin(hp::stream::kPlayoutDelay), std::end(hp::stream::kPlayoutDelay)));
        } else if (transportId && e.id == transportId) {
          ++transports;
          REQUIRE(e.data.size() == 2);
          const std::uint16_t t = be16(e.data.data());
          if (lastTransport) REQUIRE(static_cast<std::int16_t>(t - *lastTransport) > 0);
          lastTransport = t;
        } else {
          REQUIRE(false);
        }
      }
      REQUIRE(playouts == (playoutId ? 1 : 0) && transports == (transportId ? 1 : 0));
    }

    // Numbering: one offset per run; a run starts right after the furthest packet sent and
    // its clock at least a tick ahead of it.
    const std::uint16_t seq = be16(o + 2);
    const std::uint32_t ts = be32(o + 4);
    const std::uint16_t inSeq = be16(p + 2);
    const std::uint32_t inTs = be32(p + 4);
    if (!runStarted) {
      REQUIRE(seq == static_cast<std::uint16_t>(highSeq + 1));
      if (sentAny) REQUIRE(static_cast<std::int32_t>(ts - highTs) > 0);
      else REQUIRE(ts == firstTs);
      seqOffset = static_cast<std::uint16_t>(seq - inSeq);
      tsOffset = ts - inTs;
      runStarted = true;
    } else {
      REQUIRE(seq == static_cast<std::uint16_t>(inSeq + seqOffset));
      REQUIRE(ts == inTs + tsOffset);
    }
    if (static_cast<std::int16_t>(seq - highSeq) > 0) highSeq = seq;
    if (static_cast<std::int32_t>(ts - highTs) > 0) highTs = ts;
    sentAny = true;
  }
  return 0;
}
