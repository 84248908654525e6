// Arbitrary datagrams on the shared port: every one gets exactly one kind, which agrees with
// the first-byte ranges and with what the STUN reader accepts.

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/transport/demux.h"
#include "stream/transport/stun.h"

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace t = hp::stream::transport;
  std::span<const std::uint8_t> in(data, size);
  const t::PacketKind k = t::classify(in);
  if (t::stun::looksLikeStun(in)) REQUIRE(k == t::PacketKind::Stun);
  if (size == 0) {
    REQUIRE(k == t::PacketKind::Other);
    return 0;
  }
  const std::uint8_t b = data[0];
  switch (k) {
    case t::PacketKind::Stun: REQUIRE(b <= 3 && size >= 20); break;
    case t::PacketKind::Dtls: REQUIRE(b >= 20 && b <= 63 && size >= 13); break;
    case t::PacketKind::Rtp: REQUIRE(b >= 128 && b <= 191 && size >= 12 && (data[1] < 192 || data[1] > 223)); break;
    case t::PacketKind::Rtcp: REQUIRE(b >= 128 && b <= 191 && size >= 8 && data[1] >= 192 && data[1] <= 223); break;
    case t::PacketKind::Other: break;
  }
  return 0;
}
