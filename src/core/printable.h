#pragma once
// The one rule for names people give things (collections, game titles, devices, sessions):
// what shows on every screen in the house carries no control characters.

#include <string>
#include <string_view>

namespace hp {

// `s` without control characters: tabs and line breaks become spaces; other C0 and C1
// controls, DEL, the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) and the line and paragraph separators (U+2028, U+2029) are dropped. Bytes
// that are not UTF-8 are dropped too. Everything else is kept as it is.
std::string printableText(std::string_view s);

}  // namespace hp
