/*
 * Checks the startup text by reading it back rather than comparing it with stored pictures. The
 * drawn blocks are parsed into a grid again, cropped to the symbol and compared with the modules
 * the encoder produced. One test hands the same grid to the zbarimg program as an independent
 * reader, and is skipped where that isn't installed. The rest compare address lists and message
 * text directly.
 */
#include "ui/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/testing/tempdir.h"
#include "ui/qr_grid_test_util.h"

namespace hp::ui {
namespace {

TEST(StartupAddresses, HomeNetworkThenLoopbackThenSecureEachOnce) {
  struct Case {
    std::vector<std::string> lan;
    std::string loopback, secure;
    std::vector<std::string> want;
  } cases[] = {
      {{"http://192.168.1.20:8770", "http://10.0.0.5:8770"}, "http://localhost:8770", "https://pc.example.net",
       {"http://192.168.1.20:8770", "http://10.0.0.5:8770", "http://localhost:8770", "https://pc.example.net"}},
      {{}, "http://localhost:8770", "", {"http://localhost:8770"}},
      // Bound to one address: the network and the local address are the same.
      {{"http://192.168.1.20:8770"}, "http://192.168.1.20:8770", "", {"http://192.168.1.20:8770"}},
  };
  for (const auto& c : cases) EXPECT_EQ(startupAddresses(c.lan, c.loopback, c.secure), c.want);
}

TEST(QRLines, DrawsTheSymbolWithItsQuietZone) {
  // The second address is longer so that the drawing is also checked on a larger symbol, not just
  // at one size.
  for (std::string text : {"http://192.168.1.20:8770", "http://[fd00::1]:8770/a-much-longer-address-for-a-bigger-symbol"}) {
    auto code = qr::Encode(text);
    ASSERT_TRUE(code);
    auto lines = qrLines(*code);
    const int side = code->size + 2 * QuietModules;
    // Rounds up as the drawing loop does: a side of 33 needs 17 lines, the last one half used.
    EXPECT_EQ(int(lines.size()), (side + 1) / 2);
    std::string joined;
    for (auto& l : lines) joined += l + "\n";
    auto rows = testing::blockPicture(joined);
    ASSERT_FALSE(rows.empty());
    // A full-width row shows that the quiet zone is drawn on both sides; the crop below removes it
    // again.
    for (auto& r : rows) EXPECT_EQ(int(r.size()), side);
    auto back = testing::cropSymbol(rows);
    EXPECT_EQ(back.size, code->size);
    EXPECT_EQ(back.modules, code->modules) << text;
  }
}

// A real reader agrees: the grid read off the text decodes to the address.
TEST(QRLines, ZbarReadsTheGrid) {
  // The shell's exit status is non-zero when the command isn't found.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string text = "http://192.168.1.20:8770";
  auto code = qr::Encode(text);
  ASSERT_TRUE(code);
  std::string joined;
  // Uses the same two-space indent as startupText, so the picture is read as it appears in the
  // terminal.
  for (auto& l : qrLines(*code)) joined += "  " + l + "\n";
  hp::testing::TempDir dir;
  auto pgm = (dir.path / "code.pgm").string();
  ASSERT_TRUE(testing::writePGM(testing::cropSymbol(testing::blockPicture(joined)), pgm));
  std::string out;
  FILE* p = ::popen(("zbarimg --quiet --raw " + pgm + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is known only once the pipe is closed, after all output has been read.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, text + "\n");
}

TEST(StartupText, TerminalShowsAddressesCodeAndSetupCode) {
  const std::vector<std::string> addrs = {"http://192.168.1.20:8770", "http://localhost:8770"};
  auto text = startupText(addrs, "123456", true);
  EXPECT_LT(text.find("    http://192.168.1.20:8770\n"), text.find("    http://localhost:8770\n"));
  EXPECT_NE(text.find("Setup code: 123 456\n"), std::string::npos);
  // The whole text goes in, so the symbol has to be found among the address lines and the setup
  // code around it.
  auto back = testing::cropSymbol(testing::blockPicture(text));
  EXPECT_EQ(back.modules, qr::Encode(addrs[0])->modules);

  // Once an account exists there is no code to show.
  EXPECT_EQ(startupText(addrs, "", true).find("Setup code"), std::string::npos);
}

TEST(StartupText, NotATerminalIsOneBareAddressPerLineAndNeverTheCode) {
  // A setup code is passed on purpose: the exact match fails if it leaks into output that isn't
  // for a terminal.
  EXPECT_EQ(startupText({"http://192.168.1.20:8770", "http://localhost:8770"}, "123456", false),
            "http://192.168.1.20:8770\nhttp://localhost:8770\n");
}

TEST(SpacedCode, SplitsAfterThree) {
  EXPECT_EQ(spacedCode("123456"), "123 456");
  // A code of three characters or fewer comes back whole, with no trailing space.
  EXPECT_EQ(spacedCode("12"), "12");
}

}  // namespace
}  // namespace hp::ui
