/*
 * Builds RTP packets byte by byte, rewrites them and takes the results apart again, so that header
 * fields, extension elements and payload can be compared separately. packet() makes the input,
 * run() gives it room to grow and calls the rewriter, and parse() reads the outcome without using
 * the rewriter's own code. A rewriter carries its numbering from one packet to the next, so the
 * order of calls within a test matters. The key frame test passes packets straight to
 * startsKeyframe.
 */
#include "stream/rtp.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace hp::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = RtpRewriter::Clock;

// The header has version 2, no CSRCs and a fixed SSRC that the rewriter has to replace. The
// extension length is counted in 32-bit words and only its low byte is filled in, so ext must be a
// multiple of 4 bytes and at most 1020 long. An empty ext leaves out the extension header
// altogether.
Bytes packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, const Bytes& payload, bool marker = false,
             const Bytes& ext = {}, std::uint16_t profile = 0xBEDE) {
  Bytes b{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
          static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0x12, 0x34, 0x56, 0x78};
  if (!ext.empty()) {
    b[0] |= 0x10;
    b.insert(b.end(), {static_cast<std::uint8_t>(profile >> 8), static_cast<std::uint8_t>(profile), 0,
                       static_cast<std::uint8_t>(ext.size() / 4)});
    b.insert(b.end(), ext.begin(), ext.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Out {
  std::uint8_t pt;
  bool marker;
  std::uint16_t seq;
  std::uint32_t ts, ssrc;
  std::map<int, Bytes> elements;  // one-byte extension elements by id
  Bytes rawExt;
  Bytes payload;
};

// Expects a complete packet without CSRCs: the extension or payload is taken to start at byte 12,
// and lengths are not checked.
Out parse(const Bytes& b) {
  Out o{};
  o.marker = b[1] & 0x80;
  o.pt = b[1] & 0x7F;
  o.seq = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  o.ts = std::uint32_t(b[4]) << 24 | std::uint32_t(b[5]) << 16 | std::uint32_t(b[6]) << 8 | b[7];
  o.ssrc = std::uint32_t(b[8]) << 24 | std::uint32_t(b[9]) << 16 | std::uint32_t(b[10]) << 8 | b[11];
  std::size_t at = 12;
  if (b[0] & 0x10) {
    std::size_t len = 4 * std::size_t(b[at + 2] << 8 | b[at + 3]);
    o.rawExt.assign(b.begin() + at + 4, b.begin() + at + 4 + len);
    if (b[at] == 0xBE && b[at + 1] == 0xDE)
      for (std::size_t i = 0; i < len;) {
        std::uint8_t h = o.rawExt[i];
        if (h == 0) {
          ++i;
          continue;
        }
        // The low four bits hold the length minus one and the high four the id, so 0x52 is id 5
        // with 3 bytes of data.
        std::size_t n = (h & 0x0F) + 1;
        o.elements[h >> 4] = Bytes(o.rawExt.begin() + i + 1, o.rawExt.begin() + i + 1 + n);
        i += 1 + n;
      }
    at += 4 + len;
  }
  o.payload.assign(b.begin() + at, b.end());
  return o;
}

// Rewrites `in` with room to grow, as the pump does.
Bytes run(RtpRewriter& rw, Bytes in, Clock::time_point at) {
  // Taken before the resize, because the rewriter needs the packet's real length apart from the
  // room around it.
  auto size = in.size();
  in.resize(1600);
  auto n = rw.rewrite(in, size, at);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  in.resize(n ? *n : 0);
  return in;
}

const Bytes kPayload{0x7c, 0x85, 0xaa, 0xbb, 0xcc};

TEST(RtpRewriter, NegotiatedTypeAndSourceWithPayloadUntouched) {
  // Neither extension is negotiated, so no counter is needed and the packet must come out without
  // an extension.
  RtpRewriter rw({.payloadType = 104, .ssrc = 0xCAFEF00D}, nullptr, 100, 9000);
  auto t = Clock::now();
  auto a = parse(run(rw, packet(96, 7, 1234, kPayload, true), t));
  EXPECT_EQ(a.pt, 104);
  EXPECT_TRUE(a.marker);
  EXPECT_EQ(a.ssrc, 0xCAFEF00Du);
  EXPECT_EQ(a.seq, 100);
  EXPECT_EQ(a.ts, 9000u);
  EXPECT_TRUE(a.rawExt.empty());
  EXPECT_EQ(a.payload, kPayload);
  // The first packet fixed the offsets, 100 - 7 = 93 and 9000 - 1234 = 7766; this one must use
  // them again: 8 + 93 = 101 and 4234 + 7766 = 12000.
  auto b = parse(run(rw, packet(96, 8, 1234 + 3000, kPayload), t));
  EXPECT_FALSE(b.marker);
  EXPECT_EQ(b.seq, 101);
  EXPECT_EQ(b.ts, 12000u);
}

TEST(RtpRewriter, NumberingContinuesAcrossRuns) {
  // Both starting values lie just below their wrap, so the first run already crosses it: inputs
  // 10, 11 and 13 become 65534, 65535 and 1.
  RtpRewriter rw({.payloadType = 102, .ssrc = 1, .clockRate = 90000}, nullptr, 65534, 0xFFFFFF00u);
  auto t0 = Clock::now();
  std::vector<Out> out;
  // First run: FFmpeg's numbers, one packet lost on loopback in between (seq 12).
  for (std::uint16_t s : {10, 11, 13}) out.push_back(parse(run(rw, packet(96, s, 500 + 3000u * (s - 10), kPayload), t0)));
  // FFmpeg restarted 0.5 s later with fresh random numbering that wraps around.
  rw.newRun();
  auto t1 = t0 + std::chrono::milliseconds(500);
  for (std::uint16_t s : {65535, 0, 1}) {
    // The cast wraps s + 1 to 16 bits, so 65535, 0 and 1 give 0, 1 and 2 frames of 1500 ticks.
    std::uint32_t ts = 0xFFFFF000u + 1500u * static_cast<std::uint16_t>(s + 1);
    out.push_back(parse(run(rw, packet(96, s, ts, kPayload), t1)));
  }
  std::vector<std::uint16_t> seqs;
  for (const auto& o : out) seqs.push_back(o.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65534, 65535, 1, 2, 3, 4}));  // the gap in the first run is kept
  EXPECT_EQ(out[0].ts, 0xFFFFFF00u);
  EXPECT_EQ(out[2].ts, 0xFFFFFF00u + 9000);
  EXPECT_EQ(out[3].ts, 0xFFFFFF00u + 9000 + 45000);  // 0.5 s at 90 kHz after the last one
  EXPECT_EQ(out[4].ts, out[3].ts + 1500);
  EXPECT_EQ(out[5].ts, out[3].ts + 3000);

  // A restart at once still moves the clock forward.
  rw.newRun();
  // The arrival time equals the last one, so the gap is 0 ticks and the minimum of one tick
  // applies.
  auto o = parse(run(rw, packet(96, 4242, 77, kPayload), t1));
  EXPECT_EQ(o.seq, 5);
  EXPECT_EQ(o.ts, out[5].ts + 1);
}

TEST(RtpRewriter, HeaderExtensionElements) {
  const Bytes playout{0x00, 0x00, 0x0A};
  struct Case {
    std::string what;
    Bytes in;
    std::map<int, Bytes> want;  // elements expected besides the transport-wide number (id 3)
    bool untouchedExt = false;
  } cases[] = {
      {"none before", packet(96, 1, 1, kPayload), {{5, playout}}},
      {"same ids replaced, others kept",
       packet(96, 1, 1, kPayload, false, {0x52, 0x01, 0x02, 0x03, 0x31, 0xAA, 0xBB, 0x70, 0x09, 0x00, 0x00, 0x00}),
       {{5, playout}, {7, {0x09}}}},
      {"padding between elements", packet(96, 1, 1, kPayload, false, {0x00, 0x00, 0x20, 0x44, 0x00, 0x00, 0x00, 0x00}),
       {{5, playout}, {2, {0x44}}}},
      {"two-byte form left as it is", packet(96, 1, 1, kPayload, false, {0x05, 0x01, 0xEE, 0x00}, 0x1000), {}, true},
  };
  // In the second case 0x52 and 0x31 head old elements with ids 5 and 3, which must give way to
  // ours, while 0x70 0x09 is id 7 with one byte and must survive. In the third, 0x20 0x44 is id 2,
  // found only if the zeros before it are skipped.
  for (const auto& c : cases) {
    RtpRewriter rw({.payloadType = 102, .ssrc = 9, .playoutDelayId = 5, .transportSeqId = 3},
                   std::make_shared<TransportSeq>(), 1, 1);
    auto o = parse(run(rw, c.in, Clock::now()));
    EXPECT_EQ(o.payload, kPayload) << c.what;
    // The length field counts whole words, so the elements need padding: with none before, 4 bytes
    // of playout delay and 3 of transport number make 7, filled up to 8.
    EXPECT_EQ(o.rawExt.size() % 4, 0u) << c.what;
    if (c.untouchedExt) {
      EXPECT_EQ(o.rawExt, (Bytes{0x05, 0x01, 0xEE, 0x00})) << c.what;
      continue;
    }
    ASSERT_EQ(o.elements.count(3), 1u) << c.what;
    EXPECT_EQ(o.elements[3].size(), 2u) << c.what;
    // The number is checked for its size alone here; once it is removed, the comparison also
    // catches any element that should have been dropped.
    o.elements.erase(3);
    EXPECT_EQ(o.elements, c.want) << c.what;
  }
  // The bound's 12 bits follow the minimum's 12 bits.
  for (auto [max, want] : {std::pair<std::uint16_t, Bytes>{0, {0, 0, 0}}, {0x123, {0, 0x01, 0x23}}}) {
    RtpRewriter rw({.payloadType = 102, .ssrc = 9, .playoutDelayId = 5, .playoutDelayMax = max},
                   std::make_shared<TransportSeq>(), 1, 1);
    // A bound of 0 still has to produce the element, with three zero bytes.
    EXPECT_EQ(parse(run(rw, packet(96, 1, 1, kPayload), Clock::now())).elements[5], want) << max;
  }
}

TEST(RtpRewriter, OneTransportCounterForAudioAndVideo) {
  auto counter = std::make_shared<TransportSeq>();
  RtpRewriter video({.payloadType = 102, .ssrc = 1, .transportSeqId = 3}, counter, 1, 1);
  RtpRewriter audio({.payloadType = 111, .ssrc = 2, .clockRate = 48000, .transportSeqId = 4}, counter, 1, 1);
  RtpRewriter untracked({.payloadType = 111, .ssrc = 3}, counter, 1, 1);  // not negotiated: no number used
  auto t = Clock::now();
  std::vector<int> numbers;
  auto twcc = [](const Out& o, int id) { return o.elements.at(id)[0] << 8 | o.elements.at(id)[1]; };
  // Video and audio take a number in turn and the untracked packet between them takes none, so the
  // six numbers must run on without a gap.
  for (int i = 0; i < 3; ++i) {
    numbers.push_back(twcc(parse(run(video, packet(96, i, 0, kPayload), t)), 3));
    EXPECT_TRUE(parse(run(untracked, packet(111, i, 0, kPayload), t)).rawExt.empty());
    numbers.push_back(twcc(parse(run(audio, packet(111, i, 0, kPayload), t)), 4));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(RtpRewriter, RejectsWhatIsNotRTP) {
  // Each packet claims more than it holds or has the wrong version. Two CSRCs need 20 bytes where
  // there are 12; an extension of 9 words would end at byte 52 of 20; 40 bytes of padding don't
  // fit in a packet of 15; and 0x5F announces 16 bytes of data in a 4-byte extension.
  struct Case {
    std::string what;
    Bytes in;
  } cases[] = {
      {"too short", Bytes(11, 0x80)},
      {"version 1", [] { auto b = packet(96, 1, 1, kPayload); b[0] = 0x40; return b; }()},
      {"CSRCs beyond the end", [] { auto b = packet(96, 1, 1, {}); b[0] |= 0x02; return b; }()},
      {"extension beyond the end", [] { auto b = packet(96, 1, 1, {}, false, {0x10, 0xAA, 0, 0}); b[15] = 9; return b; }()},
      {"padding beyond the end", [] { auto b = packet(96, 1, 1, {1, 2, 3}); b[0] |= 0x20; b.back() = 40; return b; }()},
      {"element beyond its extension", packet(96, 1, 1, kPayload, false, {0x5F, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    // The playout delay id has to be set for the last case: with no extension negotiated, the
    // elements are not read at all.
    RtpRewriter rw({.payloadType = 102, .ssrc = 1, .playoutDelayId = 5}, nullptr, 1, 1);
    Bytes buf = c.in;
    auto size = buf.size();
    buf.resize(1600);
    auto r = rw.rewrite(buf, size, Clock::now());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(is(r.error(), ErrNotRTP)) << c.what;
  }
  // A packet that fits but leaves no room for the element is refused, not overrun.
  RtpRewriter rw({.payloadType = 102, .ssrc = 1, .playoutDelayId = 5}, nullptr, 1, 1);
  // The buffer is exactly the packet's 17 bytes, while the extension header and the element would
  // add 8.
  Bytes full = packet(96, 1, 1, kPayload);
  EXPECT_FALSE(rw.rewrite(full, full.size(), Clock::now()));
}

TEST(RtpKeyframe, FoundInEachPacketisation) {
  // In a STAP-A (0x78) the first unit's header follows two size bytes, so 0x67 gives type 7 and
  // 0x06 gives type 6, which is no key frame. In an FU-A (0x7C) the second byte carries the start
  // bit and the type: 0x85 is the start of type 5, 0x05 a later part of it.
  struct Case {
    const char* what;
    VideoCodec codec;
    Bytes payload;
    bool key;
    Bytes ext = {};
  } cases[] = {
      {"H.264 SPS on its own", VideoCodec::H264, {0x67, 0x42}, true},
      {"H.264 IDR slice on its own", VideoCodec::H264, {0x65, 0x88}, true},
      {"H.264 other slice", VideoCodec::H264, {0x41, 0x9a}, false},
      {"STAP-A starting with the SPS", VideoCodec::H264, {0x78, 0x00, 0x02, 0x67, 0x42}, true},
      {"STAP-A starting with an SEI", VideoCodec::H264, {0x78, 0x00, 0x02, 0x06, 0x05}, false},
      {"FU-A start of an IDR slice", VideoCodec::H264, {0x7C, 0x85, 0x88}, true},
      {"FU-A middle of an IDR slice", VideoCodec::H264, {0x7C, 0x05, 0x88}, false},
      {"behind a header extension", VideoCodec::H264, {0x67, 0x42}, true, {0x52, 0x00, 0x00, 0x0A}},
      {"STAP-A cut short", VideoCodec::H264, {0x78, 0x00}, false},
      {"VP8 key frame start", VideoCodec::VP8, {0x10, 0x00, 0x9d}, true},
      {"VP8 inter frame start", VideoCodec::VP8, {0x10, 0x01, 0x9d}, false},
      {"VP8 key frame, not its first packet", VideoCodec::VP8, {0x00, 0x00}, false},
      {"VP8 with a 15-bit picture id", VideoCodec::VP8, {0x90, 0x80, 0x81, 0x23, 0x00}, true},
      {"VP8 descriptor cut short", VideoCodec::VP8, {0x90, 0x80, 0x81}, false},
  };
  // In the VP8 case with the picture id, 0x90 announces an extension byte, 0x80 a picture id, and
  // the top bit of 0x81 makes that id two bytes long. The frame header is then at index 4, and its
  // low bit of 0 marks a key frame. Cut to three bytes, the same descriptor points past the end
  // and must give false.
  for (const auto& c : cases) EXPECT_EQ(startsKeyframe(packet(102, 1, 1, c.payload, false, c.ext), c.codec), c.key) << c.what;
  // Four bytes are less than a header, so the answer must be false without reading further.
  EXPECT_FALSE(startsKeyframe(Bytes{0x80, 102, 0, 1}, VideoCodec::H264));
}

}  // namespace
}  // namespace hp::stream
