#include "vault/unicode.h"

#include <gtest/gtest.h>

namespace hp::vault {
namespace {

TEST(UnicodeLower, MapsCasedLettersAndLeavesEverythingElse) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},         {U'Z', U'z'},        {U'a', U'a'},         {U'@', U'@'},  {U'[', U'['},
      {U'0', U'0'},         {U'À', U'à'},        {U'Þ', U'þ'},         {U'×', U'×'},  // between two runs
      {U'ß', U'ß'},         {U'ẞ', U'ß'},        {U'Ā', U'ā'},         {U'ā', U'ā'},  // alternating pairs
      {U'Ů', U'ů'},         {U'İ', U'i'},        {U'Ÿ', U'ÿ'},         {U'Ω', U'ω'},
      {U'Ά', U'ά'},         {U'Σ', U'σ'},        {U'ς', U'ς'},         {U'Ѐ', U'ѐ'},  {U'Я', U'я'},
      {U'Ա', U'ա'},         {U'Ⴀ', U'ⴀ'},        {U'Ა', U'ა'},         {U'Ꭰ', U'ꭰ'},  // Cherokee
      {U'Ａ', U'ａ'},        {U'𐐀', U'𐐨'},        {U'𞤀', U'𞤢'},         {U'\u212A', U'k'},
      {U'\u2126', U'ω'},    {U'ǅ', U'ǆ'},        {U'中', U'中'},       {char32_t{0x10FFFF}, char32_t{0x10FFFF}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(toLower(in)), static_cast<std::uint32_t>(want)) << std::hex << static_cast<std::uint32_t>(in);
}

TEST(UnicodeNormalize, TrimsUnicodeSpaceAndKeepsWhatIsNotText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u2003\u00A0Bob\u205F\u0085", "bob"},
      {"  Mary  Ann ", "mary  ann"},               // inner space is part of the value
      {"\u200BBob", "\u200Bbob"},                  // zero-width space is not white space
      {"A\xff", "a\xff"},                          // invalid byte kept
      {"\xc0\xaf", "\xc0\xaf"},                    // overlong form kept as bytes, not decoded to '/'
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},          // encoded surrogate kept as bytes
      {"\xe2\x82", "\xe2\x82"},                    // truncated sequence
      {" \xff ", "\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeForIndex(in), want) << in;
}

}  // namespace
}  // namespace hp::vault
