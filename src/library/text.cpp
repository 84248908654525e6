// Small text and file helpers shared by the scanners.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.h"
#include "library/scan.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

// Lower case of one code point, for the scripts game titles mostly use.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, sitting among the capitals, and has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  // Capitals are odd in this run and even in the runs around it: 0x141 becomes 0x142, while 0x100
  // becomes 0x101.
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  // This capital's small letter lies back in the Latin-1 range, so no offset rule covers it.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // These capitals sit 80 below their small letters, the following run only 32: 0x401 becomes
  // 0x451, 0x410 becomes 0x430.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  // Does no bounds check: i must be below s.size(), and later bytes may be read only after the
  // length test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n = 0;
  char32_t v = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 A9, v starts at 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by n. It refuses overlong forms: C0 80
  // decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are refused as well.
  static constexpr char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minFor[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  out = v;
  return n;
}

}  // namespace

void appendUTF8(std::string& out, char32_t c) {
  // Values that UTF-8 cannot carry become U+FFFD, so what is appended is always well formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes that do not decode are copied unchanged, so the result is valid UTF-8 only if the input
// was.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeRune(s, i, c);
    if (n == 0) {  // not UTF-8: keep the byte
      out += s[i++];
      continue;
    }
    if (n == 1) {
      out += static_cast<char>(lowerRune(c));
    } else {
      appendUTF8(out, lowerRune(c));
    }
    i += n;
  }
  return out;
}

// Replaces one byte at a time and resumes at the next, so a cut-off E2 82 yields two U+FFFD. The
// result can be up to three times as long as the input.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t n = decodeRune(s, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Empty text gives false, and so does a sign or a space.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts the bytes that are not continuation bytes, without validating: C3 A9 counts as one.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Both separators are refused on every system, and NUL because it would end the name early in a C
// string.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Quotes text for display on one line. Printable UTF-8 stays as it is, while control characters
// and undecodable bytes become escapes.
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeRune(s, i, c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c >= 0x80 && c < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

TimePoint modTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // Any failure, such as a missing file, gives the zero time instead of an error.
  if (ec) return {};
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

Result<std::vector<std::string>> listMatching(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory counts as an empty one; other failures are reported.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return names;
    return failf("list {}: {}", dir.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test stops prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" is refused.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      names.push_back(std::move(name));
  }
  // A failed increment also ends the loop, so the error must be checked here, or a partial list
  // would pass as complete.
  if (ec) return failf("list {}: {}", dir.string(), ec.message());
  // Directory order is unspecified; sorting makes it repeatable. The order is by bytes, so "10"
  // comes before "9".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readFile(const fs::path& p) {
  std::FILE* f = openFile(p, "rb");
  if (!f) return fail(errnoError(fmt::format("open {}", p.string()), errno));
  std::string data;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(errnoError(fmt::format("read {}", p.string()), err));
  return data;
}

}  // namespace hp::library
