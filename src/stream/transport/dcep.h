#pragma once
// The data channel establishment protocol (RFC 8832): the DATA_CHANNEL_OPEN message the
// browser sends on a new SCTP stream and the DATA_CHANNEL_ACK we answer with, plus the SCTP
// payload protocol identifiers that tell them and string from binary messages apart (RFC 8831).

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace hp::stream::transport::dcep {

inline constexpr std::uint32_t PpidControl = 50;
inline constexpr std::uint32_t PpidString = 51;
inline constexpr std::uint32_t PpidBinary = 53;
// An empty message is sent as one zero byte under these.
inline constexpr std::uint32_t PpidStringEmpty = 56;
inline constexpr std::uint32_t PpidBinaryEmpty = 57;

inline constexpr std::uint8_t MessageAck = 0x02;
inline constexpr std::uint8_t MessageOpen = 0x03;

inline const Error ErrBadOpen = Error::fixed("dcep: bad DATA_CHANNEL_OPEN");

enum class Reliability { Reliable, MaxRetransmits, MaxLifetime };

struct Open {
  bool ordered = true;
  Reliability reliability = Reliability::Reliable;
  // Retransmissions or milliseconds, by `reliability`; 0 when reliable.
  std::uint32_t reliabilityParameter = 0;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;

  bool operator==(const Open&) const = default;
};

Result<Open> parseOpen(std::span<const std::uint8_t> msg);
std::vector<std::uint8_t> encodeOpen(const Open& open);
inline std::vector<std::uint8_t> encodeAck() { return {MessageAck}; }

}  // namespace hp::stream::transport::dcep
