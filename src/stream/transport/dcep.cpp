/*
 * Converts between DATA_CHANNEL_OPEN messages and the Open struct. parseOpen validates the header,
 * then the channel type, then the total length before it copies label and protocol; encodeOpen
 * writes the same layout, so a parsed message encodes back to one that parses to an equal Open.
 * Numbers are big-endian and both functions are stateless.
 */
#include "stream/transport/dcep.h"

#include "core/bytes.h"

namespace hp::stream::transport::dcep {
namespace {

// Message type 1, channel type 1, priority 2, reliability parameter 4, label length 2 and protocol
// length 2 bytes.
constexpr std::size_t HeaderSize = 12;


}  // namespace

Result<Open> parseOpen(std::span<const std::uint8_t> m) {
  if (m.size() < HeaderSize || m[0] != MessageOpen) return fail(ErrBadOpen.withSuffix("too short or not an open"));
  Open o;
  const std::uint8_t type = m[1];
  // The high bit means unordered and the low seven bits pick the reliability: 0x81 is unordered
  // with limited retransmissions.
  o.ordered = (type & 0x80) == 0;
  switch (type & 0x7F) {
    case 0x00: o.reliability = Reliability::Reliable; break;
    case 0x01: o.reliability = Reliability::MaxRetransmits; break;
    case 0x02: o.reliability = Reliability::MaxLifetime; break;
    default: return fail(ErrBadOpen.withSuffix("unknown channel type"));
  }
  o.priority = be16(m.data() + 2);
  // The parameter is meaningless for a reliable channel and must be ignored there.
  o.reliabilityParameter = o.reliability == Reliability::Reliable ? 0 : be32(m.data() + 4);
  const std::size_t labelLen = be16(m.data() + 8), protocolLen = be16(m.data() + 10);
  // Demands an exact match, so the copies below stay within m and trailing bytes are refused.
  // Label 2 and protocol 1 need 15 bytes.
  if (m.size() != HeaderSize + labelLen + protocolLen) return fail(ErrBadOpen.withSuffix("lengths don't add up"));
  o.label.assign(reinterpret_cast<const char*>(m.data() + HeaderSize), labelLen);
  o.protocol.assign(reinterpret_cast<const char*>(m.data() + HeaderSize + labelLen), protocolLen);
  return o;
}

std::vector<std::uint8_t> encodeOpen(const Open& o) {
  std::uint8_t type = o.reliability == Reliability::Reliable ? 0x00
                      : o.reliability == Reliability::MaxRetransmits ? 0x01
                                                                      : 0x02;
  if (!o.ordered) type |= 0x80;
  const std::uint32_t param = o.reliability == Reliability::Reliable ? 0 : o.reliabilityParameter;
  // Longer texts are cut to 65535 bytes so that the 16-bit length fields agree with the bytes
  // appended below.
  const auto labelLen = static_cast<std::uint16_t>(std::min<std::size_t>(o.label.size(), 0xFFFF));
  const auto protocolLen = static_cast<std::uint16_t>(std::min<std::size_t>(o.protocol.size(), 0xFFFF));
  std::vector<std::uint8_t> b{MessageOpen,
                              type,
                              static_cast<std::uint8_t>(o.priority >> 8),
                              static_cast<std::uint8_t>(o.priority),
                              static_cast<std::uint8_t>(param >> 24),
                              static_cast<std::uint8_t>(param >> 16),
                              static_cast<std::uint8_t>(param >> 8),
                              static_cast<std::uint8_t>(param),
                              static_cast<std::uint8_t>(labelLen >> 8),
                              static_cast<std::uint8_t>(labelLen),
                              static_cast<std::uint8_t>(protocolLen >> 8),
                              static_cast<std::uint8_t>(protocolLen)};
  b.insert(b.end(), o.label.begin(), o.label.begin() + labelLen);
  b.insert(b.end(), o.protocol.begin(), o.protocol.begin() + protocolLen);
  return b;
}

}  // namespace hp::stream::transport::dcep
