// Arbitrary messages on a new data channel's stream as DATA_CHANNEL_OPEN: what reads writes
// back byte for byte (a reliable channel's ignored parameter aside).

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/transport/dcep.h"

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = hp::stream::transport::dcep;
  std::span<const std::uint8_t> in(data, size);
  auto o = d::parseOpen(in);
  if (!o) return 0;
  REQUIRE(size >= 12 && data[0] == d::MessageOpen);
  REQUIRE(o->label.size() + o->protocol.size() + 12 == size);
  auto out = d::encodeOpen(*o);
  REQUIRE(out.size() == size);
  for (std::size_t i = 0; i < size; ++i) {
    if (o->reliability == d::Reliability::Reliable && i >= 4 && i < 8) continue;
    REQUIRE(out[i] == data[i]);
  }
  auto again = d::parseOpen(out);
  REQUIRE(again && *again == *o);
  return 0;
}
