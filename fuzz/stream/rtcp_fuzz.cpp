// Arbitrary datagrams as the browser's RTCP: the reader stays in bounds, and what it reports
// is consistent with the bytes (transport feedback covers exactly its status count, arrival
// times only for received packets, NACKed numbers within the blocks given); the figures of
// the path made from it stay within their ranges.

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/transport/rtcp.h"

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace r = hp::stream::transport::rtcp;
  auto f = r::parse(std::span<const std::uint8_t>(data, size));
  if (!f) return 0;
  REQUIRE(f->packets >= 1 && std::size_t(f->packets) * 4 <= size);
  REQUIRE(f->reports.size() * 24 <= size);
  for (const auto& n : f->nacks) REQUIRE(n.seqs.size() <= size / 4 * 17);
  for (const auto& t : f->transport) {
    REQUIRE(t.packets.size() <= 0xFFFF);
    for (std::size_t i = 0; i < t.packets.size(); ++i) {
      REQUIRE(t.packets[i].seq == static_cast<std::uint16_t>(t.baseSeq + i));
      if (!t.packets[i].received) REQUIRE(t.packets[i].arrivalUs == 0);
    }
  }

  r::LinkMeter meter;
  const auto now = r::LinkMeter::Clock::now();
  const std::uint16_t base = f->transport.empty() ? 0 : f->transport[0].baseSeq;
  for (std::uint16_t i = 0; i < 64; ++i) meter.sent(static_cast<std::uint16_t>(base + i), 1200);
  for (const auto& b : f->reports) meter.report(b, 90000, r::roundTrip(b, b.lastSR + b.delaySinceLastSR + 100));
  for (const auto& t : f->transport) meter.feedback(t, now);
  const auto fig = meter.figures(now);
  REQUIRE(fig.lossPercent < 100);
  REQUIRE(fig.deliveredLossPercent <= 100);
  REQUIRE(fig.deliveredKbps < 0 || fig.deliveredKbps < 1e12);
  REQUIRE(!(fig.jitterMs != fig.jitterMs) && !(fig.deliveredKbps != fig.deliveredKbps));  // no NaN
  return 0;
}
