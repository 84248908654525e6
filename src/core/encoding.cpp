/*
 * Turns bytes into base64, base32 or hex text and back. The public base64 and base32 functions
 * pick an alphabet, a bit width, a group size and whether to pad, then hand over to one shared
 * encoder or decoder that moves bits through a small accumulator. Decoding uses tables built at
 * compile time from the same alphabet strings the encoder indexes, so the two directions cannot
 * drift apart. Hex has its own pair of loops. A decoder that meets an error returns it and drops
 * the bytes gathered so far.
 */
#include "core/encoding.h"

#include <array>

namespace hp {

namespace {

constexpr std::string_view kStd64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kAlpha32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789abcdef";

using DecodeTable = std::array<std::int8_t, 256>;

// Fills all 256 entries, so a byte can index the table without a range check; -1 marks a byte
// outside the alphabet. Folding writes the lower-case slots too ('b' and 'B' both give 1), so it
// only suits an alphabet without lower-case letters of its own.
constexpr DecodeTable makeTable(std::string_view alphabet, bool foldCase) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<std::int8_t>(i);
    if (foldCase && c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStd64Table = makeTable(kStd64, false);
constexpr DecodeTable kUrl64Table = makeTable(kUrl64, false);
constexpr DecodeTable kAlpha32Table = makeTable(kAlpha32, true);

// Both codes are the same shape: groups of `groupChars` characters of `bits` bits each
// carrying `groupBytes` bytes. The generic loops below serve both.
std::string encodeGroups(std::span<const std::uint8_t> data, std::string_view alphabet, int bits, bool pad,
                         std::size_t groupChars) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + groupChars);
  std::uint32_t acc = 0;
  int have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (auto b : data) {
    acc = (acc << 8) | b;
    have += 8;
    // For "f" (01100110) in base64, the first six bits 011001 give 25, 'Z', and two bits stay
    // behind for the next round or the tail.
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
    // Drops the bits already written. At most 5 remain, so the next byte makes 13 at most and the
    // accumulator cannot overflow.
    acc &= (1u << have) - 1;
  }
  // The leftover bits go to the high end of the last character, with zeros below: the 10 left from
  // "f" becomes 100000, which is 32, 'g'.
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  if (pad)
    while (out.size() % groupChars != 0) out.push_back('=');
  return out;
}

Result<Bytes> decodeGroups(std::string_view text, const DecodeTable& table, int bits, bool padded,
                           std::size_t groupChars, std::string_view name) {
  auto bad = [&](std::size_t at) { return failf("illegal {} data at input byte {}", name, at); };

  // Split off the padding and check it has the one place and length it may have.
  std::size_t dataLen = text.size();
  if (padded) {
    // Reports the start of the incomplete group: 6 characters of base64 give position 4.
    if (text.size() % groupChars != 0) return bad(text.size() - text.size() % groupChars);
    while (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
  }
  // Characters of data in the last group, and whether that count can occur at all.
  const std::size_t tail = dataLen % groupChars;
  const std::size_t tailBits = tail * bits;
  // The bits beyond the last whole byte must be fewer than one character holds, or the last
  // character would add nothing. In base32, 2 characters make 10 bits with 2 over, which is
  // possible; 3 make 15 with 7 over, which is not.
  const bool tailPossible = tail == 0 || (tailBits % 8) < static_cast<std::size_t>(bits);
  if (!tailPossible) return bad(dataLen);
  if (padded && tail == 0 && dataLen != text.size()) return bad(dataLen);  // a full group of padding

  Bytes out;
  out.reserve(dataLen * bits / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    // Plain char may be signed, and a byte above 127 would then be a negative index.
    const auto v = table[static_cast<unsigned char>(text[i])];
    // An '=' that was not stripped, in an unpadded text or before other data, also ends here, as
    // it is in no alphabet.
    if (v < 0) return bad(i);
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      // After the last character only its unused bits are left, which the check below the loop
      // relies on. "Zh==" yields 0x66 and leaves 0001, so it is refused.
      acc &= (1u << have) - 1;
    }
  }
  // Unused low bits of the last character must be zero, or two texts would give the same bytes.
  if (acc != 0) return bad(dataLen - 1);
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data, Base64 kind) {
  const bool url = kind == Base64::Url || kind == Base64::RawUrl;
  const bool pad = kind == Base64::Std || kind == Base64::Url;
  return encodeGroups(data, url ? kUrl64 : kStd64, 6, pad, 4);
}

Result<Bytes> base64Decode(std::string_view text, Base64 kind) {
  const bool url = kind == Base64::Url || kind == Base64::RawUrl;
  const bool pad = kind == Base64::Std || kind == Base64::Url;
  return decodeGroups(text, url ? kUrl64Table : kStd64Table, 6, pad, 4, "base64");
}

std::string base32Encode(std::span<const std::uint8_t> data, Padding padding) {
  return encodeGroups(data, kAlpha32, 5, padding == Padding::With, 8);
}

Result<Bytes> base32Decode(std::string_view text, Padding padding) {
  return decodeGroups(text, kAlpha32Table, 5, padding == Padding::With, 8, "base32");
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return failf("invalid hex byte at input byte {}", i);
    // Must come before text[i + 1] is read. "666" decodes its first pair, then finds no partner
    // for the third digit.
    if (i + 1 == text.size()) return fail("odd length hex string");
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return failf("invalid hex byte at input byte {}", i + 1);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace hp
