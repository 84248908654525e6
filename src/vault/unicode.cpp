/*
 * Normalises text in a single pass over its UTF-8 bytes: decodeAt reads one code point, toLower
 * maps it through a sorted table built into the program, and encode writes it back. Invalid bytes
 * skip the mapping and are copied unchanged. White space at the start is skipped before the pass,
 * and white space at the end is cut off after it. There is no mutable shared state, and the system
 * locale plays no part.
 */
#include "vault/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.h"

namespace hp::vault {
namespace {

// A range of code points that share one offset. Only every stride-th one, counted from first, is
// mapped: first 0x100, stride 2 and delta 1 would turn 0x102 into 0x103 and leave 0x101 alone. The
// stride must not be zero, because toLower divides by it.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "vault/unicode_lower_table.inc"
};

// The binary search in toLower depends on ascending runs; a run that ends before its predecessor
// begins stops the build.
static_assert(std::is_sorted(std::begin(kLowerRuns), std::end(kLowerRuns),
                             [](const LowerRun& a, const LowerRun& b) { return a.last < b.first; }));

// One decoded code point, or an invalid byte (len 1, valid false).
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. The bytes C0 AF decode to 0x2F, below 0x80, and are
  // rejected as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

// Does no checking of its own. U+00E9 falls in the two-byte range and becomes C3 A9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

char32_t toLower(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                    [](const LowerRun& run, char32_t v) { return run.last < v; });
  // The search yields the first run ending at or after c, which may still begin after it, so the
  // lower bound and the stride are tested here.
  if (it == std::end(kLowerRuns) || c < it->first || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

std::string normalizeForIndex(std::string_view value) {
  // Trim: find the first and last code points that are not white space.
  std::size_t begin = 0;
  while (begin < value.size()) {
    const Decoded d = decodeAt(value, begin);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = 0;  // in out: one past the last code point that is not white space
  std::string out;
  // Only a starting size: a lower-case form can differ in length, as U+0130 takes two bytes and
  // its result, i, takes one.
  out.reserve(value.size() - begin);
  for (std::size_t i = begin; i < value.size();) {
    const Decoded d = decodeAt(value, i);
    if (d.valid) {
      encode(toLower(d.cp), out);
      // White space is written but doesn't move end, so inner spaces survive once a later
      // character follows them.
      if (!isUnicodeSpace(d.cp)) end = out.size();
    } else {
      out.push_back(value[i]);
      end = out.size();
    }
    i += d.len;
  }
  // Cuts the trailing white space: for a space, the byte FF and a space, end is 1 and only FF
  // remains.
  out.resize(end);
  return out;
}

}  // namespace hp::vault
