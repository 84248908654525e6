#pragma once
// Small text helpers for protocol and file-format text: ASCII white space, ASCII case.
// Names a person types are Unicode; for those there is isUnicodeSpace, and titles fold case
// in the library's own table.

#include <string>
#include <string_view>

namespace hp {

// The C locale's white space: space, tab, newline, vertical tab, form feed, carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Code points with the Unicode White_Space property (what phones insert: no-break space,
// ideographic space and the like).
bool isUnicodeSpace(char32_t c);

// Without the ASCII white space at either end.
std::string_view trim(std::string_view s);

// ASCII lower case; every other byte, UTF-8 included, is kept as it is.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);

// Equal apart from ASCII case (header names, file names on Windows, SDP tokens).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace hp
