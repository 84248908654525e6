#include "qr/qr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/process.h"

namespace hp::qr {
namespace {

namespace fs = std::filesystem;

// Draws the code as a grey-map picture (4 pixels a module, quiet zone of 4) and has Debian's
// zbarimg read it back: the symbol must be the standard one, not merely self-consistent.
std::string readBack(const Code& code) {
  const int scale = 4, side = (code.size + 8) * scale;
  fs::path file = fs::temp_directory_path() / ("hp_qr_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pgm");
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << ' ' << side << "\n255\n";
    for (int py = 0; py < side; ++py)
      for (int px = 0; px < side; ++px) {
        int x = px / scale - 4, y = py / scale - 4;
        bool dark = x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
        out.put(dark ? char(0) : char(255));
      }
  }
  platform::ProcessOptions opts;
  opts.program = "zbarimg";
  opts.args = {"--quiet", "--raw", file.string()};
  opts.stdoutMode = platform::Output::Capture;
  opts.stderrMode = platform::Output::Capture;
  auto done = platform::run(Context::background(), std::move(opts));
  fs::remove(file);
  if (!done) return "<zbarimg: " + done.error().message() + ">";
  std::string text = done->out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool haveReader() {
  for (auto dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "zbarimg")) return true;
  return false;
}

TEST(QR, EncodesTextAReaderGetsBack) {
  if (!haveReader()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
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
