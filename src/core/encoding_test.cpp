/*
 * Checks the encoders and decoders against published vectors, by round trips over many lengths,
 * and with malformed texts that must be refused. Successful decodes are unwrapped with value(),
 * which throws on an error, so an unexpected refusal fails the test too.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace hp {
namespace {

// Copies, because asText only views the vector and the decoded result is often a temporary.
std::string text(const Bytes& b) { return std::string(asText(b)); }

// RFC 4648 section 10.
TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    std::string in, b64, b32, hex;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY======", "66"},
      {"fo", "Zm8=", "MZXQ====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
  };
  // Without an '=' find gives npos and substr returns the whole string, so "Zm9v" passes through
  // unchanged.
  auto unpadded = [](std::string s) { return s.substr(0, s.find('=')); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64Encode(c.in), c.b64);
    // The URL alphabet can be compared with the standard vectors because none of them contains '+'
    // or '/'.
    EXPECT_EQ(base64Encode(c.in, Base64::RawUrl), unpadded(c.b64));
    EXPECT_EQ(base32Encode(c.in), c.b32);
    EXPECT_EQ(base32Encode(c.in, Padding::Without), unpadded(c.b32));
    EXPECT_EQ(hexEncode(c.in), c.hex);

    EXPECT_EQ(text(base64Decode(c.b64).value()), c.in);
    EXPECT_EQ(text(base64Decode(unpadded(c.b64), Base64::RawStd).value()), c.in);
    EXPECT_EQ(text(base32Decode(c.b32).value()), c.in);
    EXPECT_EQ(text(base32Decode(unpadded(c.b32), Padding::Without).value()), c.in);
    EXPECT_EQ(text(hexDecode(c.hex).value()), c.in);
  }
}

TEST(Encoding, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // Split into sixes, these 24 bits read 62, 63, 62, 63, so only the two characters that differ
  // between the alphabets appear.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b, Base64::Std), "+/+/");
  EXPECT_EQ(base64Encode(b, Base64::Url), "-_-_");
  EXPECT_EQ(base64Decode("-_-_", Base64::RawUrl).value(), b);
  // Four characters are a valid length for a padded kind, so the alphabet alone causes the
  // refusal.
  EXPECT_FALSE(base64Decode("-_-_", Base64::Std));
  EXPECT_FALSE(base64Decode("+/+/", Base64::Url));
}

// Lengths 0 to 39 cover every possible tail, since the pattern repeats after 3 bytes in base64 and
// after 5 in base32.
TEST(Encoding, RoundTripEveryLength) {
  Bytes data;
  for (int n = 0; n < 40; ++n) {
    for (auto kind : {Base64::Std, Base64::RawStd, Base64::Url, Base64::RawUrl})
      ASSERT_EQ(base64Decode(base64Encode(data, kind), kind).value(), data) << n;
    for (auto pad : {Padding::With, Padding::Without})
      ASSERT_EQ(base32Decode(base32Encode(data, pad), pad).value(), data) << n;
    ASSERT_EQ(hexDecode(hexEncode(data)).value(), data);
    // The cast wraps modulo 256, giving 200, 237, 18 and so on, which mixes high and low bytes.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

TEST(Encoding, Base32AcceptsLowerCase) {
  EXPECT_EQ(text(base32Decode("mzxw6ytboi", Padding::Without).value()), "foobar");
  // Eight characters fill a base32 group, so the padded default accepts this text without any '='.
  EXPECT_EQ(text(base32Decode("MzXw6YtB").value()), "fooba");
  EXPECT_EQ(text(hexDecode("666F6f").value()), "foo");
}

TEST(Encoding, BadInputRejected) {
  struct Case {
    std::string in;
    Base64 kind;
  };
  // The kind is part of each case: "Zg" is refused as Std but is the correct RawStd form of "f".
  const Case bad64[] = {
      {"Zg=", Base64::Std},        // padding cut short
      {"Zg", Base64::Std},         // padding missing
      {"Zg==", Base64::RawStd},    // padding where there is none
      {"Z===", Base64::Std},       // one character cannot hold a byte
      {"Z", Base64::RawUrl},       //   ... also without padding
      {"Zh==", Base64::Std},       // unused bits set ("Zg==" is the one form of "f")
      {"Zm9=", Base64::Std},       //   ... two bytes
      {"Zm9v====", Base64::Std},   // a whole group of padding
      {"Zg==Zg==", Base64::Std},   // padding in the middle
      {"Zm 9v", Base64::Std},      // blank
      {"Zm9v\n", Base64::Std},     // line break
      {"Zm9v*", Base64::RawStd},   // outside the alphabet
      {"Zm9v\xc3\xa9", Base64::RawStd},
  };
  for (const auto& c : bad64) EXPECT_FALSE(base64Decode(c.in, c.kind)) << c.in;

  struct Case32 {
    std::string in;
    Padding pad;
  };
  // Five data characters are a possible length (25 bits, 3 bytes and 1 bit over), so the
  // "MZXW1===" and "MZXW8===" rows fail on the digit itself.
  const Case32 bad32[] = {
      {"MY=====", Padding::With},        // length not a multiple of 8
      {"MY", Padding::With},             // padding missing
      {"MY======", Padding::Without},    // padding where there is none
      {"M", Padding::Without},           // impossible lengths: 1, 3, 6
      {"MZX", Padding::Without},
      {"MZXW6Y", Padding::Without},
      {"MZ", Padding::Without},          // unused bits set ("MY" is "f")
      {"MZXW1===", Padding::With},       // 1, 8 and 0 are not in the alphabet
      {"MZXW8===", Padding::With},
      {"MZXW6YTB OI", Padding::Without},
  };
  for (const auto& c : bad32) EXPECT_FALSE(base32Decode(c.in, c.pad)) << c.in;

  // "0x66" fails at the 'x': a prefix is not skipped.
  for (std::string h : {"6", "666", "6g", "g6", "66 6f", "0x66"}) EXPECT_FALSE(hexDecode(h)) << h;
  // The default kind is padded, so the length check answers first: 5 characters leave 1 over, and
  // 5 - 1 = 4 is where the incomplete group starts, here also the place of the '*'.
  EXPECT_EQ(base64Decode("Zm9v*").error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace hp
