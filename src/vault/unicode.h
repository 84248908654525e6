#pragma once
// The text normalisation behind blind indexes. Its results end up in the database, so
// it must give the same answer forever: the case table is generated once and committed
// (gen_lower_table.py) rather than taken from whatever Unicode library a system has.

#include <string>
#include <string_view>

namespace hp::vault {

// Unicode simple lower case of one code point (itself for anything without one).
char32_t toLower(char32_t c);

// Trims Unicode white space at both ends, then lower-cases code point by code point.
// Bytes that are not valid UTF-8 are kept as they are, so distinct inputs stay distinct.
std::string normalizeForIndex(std::string_view value);

}  // namespace hp::vault
