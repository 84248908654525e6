#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cctype>

namespace hp {
namespace {

TEST(Text, TrimRemovesOnlyASCIIWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nkey: value\r\n", "key: value"},
      {"a\tb", "a\tb"},                      // inside stays
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII white space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << '"' << c.in << '"';
}

TEST(Text, IsSpaceIsTheCLocaleSet) {
  // Every byte, against the C library in the C locale, so no byte is missed or added.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(isSpace(c), std::isspace(b) != 0) << b;
    EXPECT_EQ(lower(c), static_cast<char>(std::tolower(b))) << b;
  }
}

TEST(Text, LowerAndEqualFoldTouchOnlyASCIILetters) {
  EXPECT_EQ(lower("Content-Type: ÄÖ 9@[Z]"), "content-type: ÄÖ 9@[z]");
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"H264", "h264", true},
      {"GAME.EXE", "game.exe", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // the bytes before 'A' and after 'Z' do not fold
      {"[", "{", false},
      {"Ä", "ä", false},  // UTF-8 is compared byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

TEST(Text, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
  // Zero-width space and the byte order mark look blank but are not white space.
  for (char32_t c : {U'\0', U'a', U'\u0008', U'\u000E', U'\u001F', U'\u0084', U'\u200B', U'\u2027', U'\u2030',
                     U'\u205E', U'\uFEFF', U'\U0001F600'})
    EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace hp
