#include "qr/qr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/context.h"
#include "qr/qr_test_util.h"

namespace hp::qr {
namespace {

namespace fs = std::filesystem;

// With the 4-module quiet zone a reader needs around the symbol.
std::string readBack(const Code& code) {
  return testing::ReadBack(code.size + 8, [&](int x, int y) {
    x -= 4, y -= 4;
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
  });
}

TEST(QR, EncodesTextAReaderGetsBack) {
  if (!testing::HaveReader()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  for (const std::string& text : std::vector<std::string>{"http://192.168.1.20:8770/", "https://mypc.example:8443/handoff?t=abc",
                           "otpauth://totp/Hearthplay:ana%20lu?secret=JBSWY3DPEHPK3PXP&issuer=Hearthplay",
                           std::string(300, 'x')}) {
    auto code = Encode(text);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(readBack(*code), text);
  }
}

TEST(QR, RefusesWhatNoSymbolHolds) {
  EXPECT_FALSE(Encode(""));
  auto tooLong = Encode(std::string(3000, 'a'));  // level M holds 2,331 bytes at most
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("too long"), std::string::npos);
}

TEST(QR, PictureHasAQuietZoneAndOneSquarePerDarkModule) {
  // 50 bytes need a version-4 symbol (33 modules) at level M.
  auto code = Encode(std::string(50, 'h'));
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size, 33);
  std::string svg = SVG(*code);
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 41 41\" shape-rendering=\"crispEdges\">"
                      "<rect width=\"41\" height=\"41\" fill=\"#fff\"/><path fill=\"#0b0e13\" d=\"", 0), 0u);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // The finder pattern's top-left corner is the first dark module: row 0, column 0.
  EXPECT_NE(svg.find("d=\"M4 4h1v1h-1zM5 4h1v1h-1z"), std::string::npos);
  size_t dark = 0;
  for (auto m : code->modules) dark += m;
  std::regex square("M(\\d+) (\\d+)h1v1h-1z");
  size_t squares = std::distance(std::sregex_iterator(svg.begin(), svg.end(), square), std::sregex_iterator());
  EXPECT_EQ(squares, dark);
}

}  // namespace
}  // namespace hp::qr
