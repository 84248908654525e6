/*
 * Reduces text to what can be shown on one line: whitespace controls become blanks, while other
 * controls, line separators, bidirectional formatting characters and malformed UTF-8 are removed.
 * printableText decodes one character at a time and copies the original bytes of those it keeps.
 */
#include "core/printable.h"

#include <cstdint>
#include <optional>

namespace hp {
namespace {

// Decodes the well-formed UTF-8 sequence at the start of `s`, with its length.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) return std::pair{char32_t(c), std::size_t{1}};
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return std::nullopt;
  // Strips the length bits of the lead byte; each continuation byte then adds six bits. C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // A value that would fit a shorter sequence is overlong: E0 80 AF decodes to 0x2F, below 0x800,
  // and is refused.
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n};
}

bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string printableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) {
      // Skips only one byte, so a cut sequence doesn't take the valid character after it along.
      s.remove_prefix(1);
      continue;
    }
    auto [c, n] = *d;
    // Must come before dropped(), which would remove these controls and run the words together.
    // Each is replaced separately, so "\r\n" gives two blanks.
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      out.push_back(' ');
    else if (!dropped(c))
      out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace hp
