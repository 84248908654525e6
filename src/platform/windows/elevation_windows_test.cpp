// The administrator step's pieces on Windows (under Wine): the elevation prompt's start and
// wait, the folder only administrators can change, and whether the program file may be
// replaced.
#include "platform/elevation.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <fstream>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "platform/env.h"
#include "platform/program_file.h"
#include "platform/windows/win.h"

namespace hp::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path childPath() { return RunningProgram().parent_path() / L"hp_win_child.exe"; }

TEST(WindowsElevation, StartsThroughThePromptAndWaitsForTheStep) {
  Logger log;
  auto done = RunElevated(childPath(), {"exit", "0"}, 60s, log);
  if (!done && done.error().message().find("no program") != std::string::npos)
    GTEST_SKIP() << "Wine's shell has no \"runas\" for programs: " << done.error().message();
  ASSERT_TRUE(done) << done.error().message();

  auto failed = RunElevated(childPath(), {"exit", "3"}, 60s, log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the administrator step failed: exit status 3");

  auto slow = RunElevated(childPath(), {"sleep", "20000"}, 300ms, log);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "the administrator step didn't finish in time");

  auto missing = RunElevated(childPath().parent_path() / L"no-such-program.exe", {}, 60s, log);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("start the administrator step: ")) << missing.error().message();
  EXPECT_FALSE(is(missing.error(), ErrElevationDeclined));
}

TEST(WindowsElevation, AdminOnlyFolderIsBornRestricted) {
  if (!RunningElevated()) GTEST_SKIP() << "this test runs without administrator rights";
  auto dir = AdminOnlyDir();
  if (!dir && dir.error().message().find("the system didn't keep its permissions") != std::string::npos) {
    // Wine keeps permissions only where the file system stores extended attributes. The
    // refusal itself is the point: no folder anyone could change is handed out.
    EXPECT_TRUE(dir.error().message().starts_with("restrict ")) << dir.error().message();
    GTEST_SKIP() << "this file system keeps no folder permissions: " << dir.error().message();
  }
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(win::pathText(dir->filename()).starts_with("hearthplay-"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  // Protected from what the parent hands down; Administrators and SYSTEM only.
  EXPECT_EQ(std::wstring(text), L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
  ::LocalFree(text);
  ::LocalFree(sd);
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

TEST(WindowsProgramFile, MayReplaceWhatCanBeRenamedAside) {
  hp::testing::TempDir tmp;
  const fs::path exe = tmp.path / "hearthplay.exe";
  ASSERT_TRUE(writeFileAtomic(exe, "program"));
  EXPECT_TRUE(UserMayReplace(exe));
  EXPECT_FALSE(UserMayReplace(tmp.path / "missing.exe"));
  EXPECT_FALSE(UserMayReplace(tmp.path));
  ASSERT_TRUE(::SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(UserMayReplace(exe));
  ::SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The test program itself is running, and may still be renamed: it counts.
  EXPECT_EQ(RunningProgram().filename(), L"hp_platform_test.exe");
  // No probe file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WindowsSystemTools, FromTheSystemFolderOrTheStandIn) {
  EXPECT_EQ(SystemTool("cmd.exe").filename(), L"cmd.exe");
  EXPECT_TRUE(fs::is_regular_file(SystemTool("cmd.exe")));
  for (auto bad : {"", "..\\cmd.exe", "C:cmd.exe", "sub/cmd.exe", "no-such-tool.exe", "\\cmd.exe", "a\\..\\cmd.exe",
                   "a\\\\cmd.exe", "cmd.exe\\"})
    EXPECT_TRUE(SystemTool(bad).empty()) << bad;

  // With a stand-in only its own tools count, those in folders of their own too.
  hp::testing::TempDir root;
  fs::create_directories(root.path / L"WindowsPowerShell" / L"v1.0");
  std::ofstream(root.path / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe") << "MZ";
  SetEnvVar("HEARTHPLAY_SYSTEM_DIR", win::pathText(root.path));
  EXPECT_EQ(SystemTool("WindowsPowerShell\\v1.0\\powershell.exe"), root.path / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
  EXPECT_TRUE(SystemTool("cmd.exe").empty());
  SetEnvVar("HEARTHPLAY_SYSTEM_DIR", std::nullopt);

  // The system folder is SystemRoot's, else WINDIR's.
  const auto saved = EnvVar("SystemRoot");
  fs::create_directories(root.path / L"System32");
  std::ofstream(root.path / L"System32" / L"tool.exe") << "MZ";
  for (std::optional<std::string_view> none : {std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    SetEnvVar("SystemRoot", none);
    const auto windir = EnvVar("WINDIR");
    SetEnvVar("WINDIR", win::pathText(root.path));
    EXPECT_EQ(SystemTool("tool.exe"), root.path / L"System32" / L"tool.exe");
    SetEnvVar("WINDIR", windir ? std::optional<std::string_view>(*windir) : std::nullopt);
  }
  SetEnvVar("SystemRoot", win::pathText(root.path));
  EXPECT_EQ(SystemTool("tool.exe"), root.path / L"System32" / L"tool.exe");
  SetEnvVar("SystemRoot", saved ? std::optional<std::string_view>(*saved) : std::nullopt);
}

}  // namespace
}  // namespace hp::platform
