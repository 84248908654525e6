#pragma once
// Text forms of binary data: base64 (RFC 4648 sections 4 and 5), base32 (section 6) and hex.
// Decoders are strict: a text that is not the canonical encoding of some bytes is an error,
// so two different texts never stand for the same bytes (tokens and digests are compared
// as text elsewhere).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class Base64 {
  Std,     // A-Z a-z 0-9 + /, padded with '='
  RawStd,  // the same without padding
  Url,     // A-Z a-z 0-9 - _, padded with '='
  RawUrl,  // the same without padding (tokens)
};

std::string base64Encode(std::span<const std::uint8_t> data, Base64 kind = Base64::Std);
inline std::string base64Encode(std::string_view data, Base64 kind = Base64::Std) {
  return base64Encode(asBytes(data), kind);
}
// Rejects characters outside the alphabet (line breaks and blanks included), padding that
// is missing, misplaced or present in a raw kind, impossible lengths and non-zero unused bits.
Result<Bytes> base64Decode(std::string_view text, Base64 kind = Base64::Std);

enum class Padding { With, Without };

// Upper-case RFC 4648 alphabet (A-Z 2-7): the form authenticator apps show and accept.
std::string base32Encode(std::span<const std::uint8_t> data, Padding padding = Padding::With);
inline std::string base32Encode(std::string_view data, Padding padding = Padding::With) {
  return base32Encode(asBytes(data), padding);
}
// Letters are accepted in either case, since people type secrets back from a screen;
// otherwise as strict as base64Decode.
Result<Bytes> base32Decode(std::string_view text, Padding padding = Padding::With);

// Lower-case hex, the form digests are stored and compared in.
std::string hexEncode(std::span<const std::uint8_t> data);
inline std::string hexEncode(std::string_view data) { return hexEncode(asBytes(data)); }
// Accepts either case; an odd length or a non-hex character is an error.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace hp
