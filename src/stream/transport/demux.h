#pragma once
// Telling apart what arrives on one UDP port shared by ICE, DTLS and SRTP: by the first
// byte (RFC 7983), then RTP from RTCP by the packet type in the second byte (RFC 5761).

#include <cstdint>
#include <span>

namespace hp::stream::transport {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Other };

// `Other` covers ZRTP, TURN channels and anything too short to be what its first byte says.
constexpr PacketKind classify(std::span<const std::uint8_t> d) {
  if (d.empty()) return PacketKind::Other;
  const std::uint8_t b = d[0];
  if (b <= 3) return d.size() >= 20 ? PacketKind::Stun : PacketKind::Other;
  // Record header: type, version (2), epoch (2), sequence (6), length (2).
  if (b >= 20 && b <= 63) return d.size() >= 13 ? PacketKind::Dtls : PacketKind::Other;
  if (b >= 128 && b <= 191) {
    if (d.size() < 8) return PacketKind::Other;
    // RTCP packet types 192..223 sit where RTP would have marker set and types 64..95,
    // which RTP over a muxed port must not use.
    const std::uint8_t pt = d[1];
    if (pt >= 192 && pt <= 223) return PacketKind::Rtcp;
    return d.size() >= 12 ? PacketKind::Rtp : PacketKind::Other;
  }
  return PacketKind::Other;
}

}  // namespace hp::stream::transport
