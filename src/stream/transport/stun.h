#pragma once
// STUN messages (RFC 5389) as ICE uses them: reading a datagram into a view of its
// attributes, checking MESSAGE-INTEGRITY and FINGERPRINT, and building requests and
// responses. Only the short-term credential mechanism is needed; a view points into the
// caller's buffer and lives no longer than it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "stream/transport/endpoint.h"

namespace hp::stream::transport::stun {

inline constexpr std::uint32_t MagicCookie = 0x2112A442;
inline constexpr std::size_t HeaderSize = 20;

// Message types (method and class together).
inline constexpr std::uint16_t BindingRequest = 0x0001;
inline constexpr std::uint16_t BindingIndication = 0x0011;
inline constexpr std::uint16_t BindingSuccess = 0x0101;
inline constexpr std::uint16_t BindingError = 0x0111;

// Attribute types.
inline constexpr std::uint16_t AttrMappedAddress = 0x0001;
inline constexpr std::uint16_t AttrUsername = 0x0006;
inline constexpr std::uint16_t AttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t AttrErrorCode = 0x0009;
inline constexpr std::uint16_t AttrUnknownAttributes = 0x000A;
inline constexpr std::uint16_t AttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t AttrPriority = 0x0024;
inline constexpr std::uint16_t AttrUseCandidate = 0x0025;
inline constexpr std::uint16_t AttrSoftware = 0x8022;
inline constexpr std::uint16_t AttrFingerprint = 0x8028;
inline constexpr std::uint16_t AttrIceControlled = 0x8029;
inline constexpr std::uint16_t AttrIceControlling = 0x802A;
// Sent by browsers with their checks; known so it is not taken for an unknown one.
inline constexpr std::uint16_t AttrGoogNetworkInfo = 0xC057;

inline const Error ErrNotStun = Error::fixed("stun: not a STUN message");

using TransactionID = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
};

// True when the bytes have the shape of a STUN message: a first byte of 0 to 3, a length
// that is a multiple of 4 and matches the datagram, and the magic cookie.
bool looksLikeStun(std::span<const std::uint8_t> data);

class Message {
 public:
  // Reads the header and the attribute list. Attributes after MESSAGE-INTEGRITY other than
  // FINGERPRINT are ignored, and FINGERPRINT must be the last one (RFC 5389 15.4, 15.5).
  static Result<Message> parse(std::span<const std::uint8_t> data);

  std::uint16_t type() const { return type_; }
  const TransactionID& transaction() const { return tx_; }
  std::span<const std::uint8_t> bytes() const { return data_; }

  // Every attribute covered by the integrity check, in order (MESSAGE-INTEGRITY and
  // FINGERPRINT themselves are not in the list).
  const std::vector<Attribute>& attributes() const { return attrs_; }
  const Attribute* find(std::uint16_t type) const;

  std::optional<std::string_view> username() const;
  std::optional<std::uint32_t> priority() const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;
  std::optional<Endpoint> xorMappedAddress() const;
  // The error class and number as one code (e.g. 401); nullopt without ERROR-CODE.
  std::optional<int> errorCode() const;

  bool hasIntegrity() const { return integrityAt_ != 0; }
  bool hasFingerprint() const { return fingerprintAt_ != 0; }
  // HMAC-SHA1 under `key` (for ICE: the password of whoever the USERNAME names first).
  bool integrityValid(std::string_view key) const;
  bool fingerprintValid() const;

  // Comprehension-required attribute types (below 0x8000) this reader does not know.
  std::vector<std::uint16_t> unknownRequired() const;

 private:
  std::span<const std::uint8_t> data_;
  std::uint16_t type_ = 0;
  TransactionID tx_{};
  std::vector<Attribute> attrs_;
  std::size_t integrityAt_ = 0;    // offset of the MESSAGE-INTEGRITY attribute header
  std::size_t fingerprintAt_ = 0;  // offset of the FINGERPRINT attribute header
};

class Builder {
 public:
  Builder(std::uint16_t type, const TransactionID& tx);

  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& addString(std::uint16_t type, std::string_view value);
  Builder& addU32(std::uint16_t type, std::uint32_t value);
  Builder& addU64(std::uint16_t type, std::uint64_t value);
  Builder& addFlag(std::uint16_t type) { return add(type, {}); }
  Builder& addXorMappedAddress(const Endpoint& e);
  Builder& addErrorCode(int code, std::string_view reason);
  Builder& addUnknownAttributes(std::span<const std::uint16_t> types);
  // MESSAGE-INTEGRITY over everything so far; add it after the other attributes.
  Builder& addIntegrity(std::string_view key);
  // FINGERPRINT; always the last attribute.
  Builder& addFingerprint();

  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  void setLength(std::size_t bodyBytes);
  std::vector<std::uint8_t> buf_;
};

// The attribute value of XOR-MAPPED-ADDRESS for `e` in a message with transaction `tx`.
std::vector<std::uint8_t> xorAddressValue(const Endpoint& e, const TransactionID& tx);
// The CRC-32 of ISO HDLC / IEEE 802.3, as FINGERPRINT uses before its XOR.
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace hp::stream::transport::stun
