// The Windows install's values and command lines, exactly as the system must get them.

#include <gtest/gtest.h>

#include <map>

#include "install/windows.h"

namespace hp::install::windows {
namespace {

using Strings = std::vector<std::string>;

TEST(WindowsValues, RegistryEntries) {
  const std::string exe = R"(C:\Users\Ann\AppData\Local\Programs\Hearthplay\hearthplay.exe)";
  auto run = RunValues(exe);
  ASSERT_EQ(run.texts.size(), 1u);
  EXPECT_EQ(run.texts[0].first, "Hearthplay");
  EXPECT_EQ(run.texts[0].second, "\"" + exe + "\" --background");

  auto u = UninstallValues("0.5.5", R"(C:\Users\Ann\AppData\Local\Programs\Hearthplay)", exe, 5 * 1024 * 1024 + 1023);
  std::map<std::string, std::string> texts(u.texts.begin(), u.texts.end());
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"DisplayName", "Hearthplay"},
                       {"Publisher", "Hearthplay"},
                       {"DisplayVersion", "0.5.5"},
                       {"DisplayIcon", exe + ",0"},
                       {"InstallLocation", R"(C:\Users\Ann\AppData\Local\Programs\Hearthplay)"},
                       {"UninstallString", "\"" + exe + "\" --uninstall"}}));
  std::map<std::string, std::uint32_t> numbers(u.numbers.begin(), u.numbers.end());
  EXPECT_EQ(numbers, (std::map<std::string, std::uint32_t>{{"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", 5120}}));
  // A size that can't be read is 0, not a guess.
  EXPECT_EQ(UninstallValues("1", "d", exe, std::nullopt).numbers.back(), (std::pair<std::string, std::uint32_t>{"EstimatedSize", 0}));
}

TEST(WindowsValues, ShortcutScriptDoublesApostrophes) {
  const std::string script =
      ShortcutScript(R"(C:\Users\O'Brien\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Hearthplay.lnk)",
                     R"(C:\Users\O'Brien\AppData\Local\Programs\Hearthplay\hearthplay.exe)");
  EXPECT_EQ(script,
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut("
            R"('C:\Users\O''Brien\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Hearthplay.lnk');)"
            R"($s.TargetPath='C:\Users\O''Brien\AppData\Local\Programs\Hearthplay\hearthplay.exe';)"
            R"($s.WorkingDirectory='C:\Users\O''Brien\AppData\Local\Programs\Hearthplay';)"
            R"($s.IconLocation='C:\Users\O''Brien\AppData\Local\Programs\Hearthplay\hearthplay.exe,0';)"
            "$s.Description='Stream your games to any device at home';$s.Save()");
  EXPECT_EQ(shortcutCommand("X"), (Strings{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                           "-WindowStyle", "Hidden", "-Command", "X"}));
}

TEST(WindowsValues, Elevation) {
  EXPECT_EQ(elevatedArgText(""), "--elevated-setup");
  EXPECT_EQ(elevatedArgText(R"(C:\Data\ViGEmBus_Setup.exe)"), R"(--elevated-setup --driver "C:\Data\ViGEmBus_Setup.exe")");
  EXPECT_EQ(driverAttempts(), (std::vector<Strings>{{"/quiet", "/norestart"}, {"/passive", "/norestart"}, {"/qn", "/norestart"}}));
  for (auto [code, good] : std::vector<std::pair<long, bool>>{{0, true}, {3010, true}, {1, false}, {1641, false}})
    EXPECT_EQ(installerSucceeded(code), good) << code;
}

}  // namespace
}  // namespace hp::install::windows
