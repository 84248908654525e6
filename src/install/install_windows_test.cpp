// The install and uninstall on Windows (under Wine, in the test run's own prefix): the
// program copied, the sign-in start and the Apps & Features entry written to the real
// registry and read back, and all of it gone after the uninstall, the program folder last,
// by the helper that outlives the uninstaller.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "install/install.h"
#include "install/windows.h"
#include "platform/user_registry.h"

namespace hp::install {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hp::testing::TempDir;

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::optional<std::string> runValue(std::string_view name) {
  auto v = platform::ReadUserRegistry(windows::kRunKey);
  if (!v) return std::nullopt;
  for (const auto& [n, t] : v->texts)
    if (n == name) return t;
  return std::nullopt;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// For the cases that write the user's registry. CTest runs each case as a test of its own,
// possibly at the same time as the others, and they share one prefix: a case that writes
// nothing there must not use this fixture, or its clean-up removes what another case is
// checking.
class WindowsInstall : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing of this test stays in the prefix, whatever failed.
    (void)platform::DeleteUserRegistryValue(windows::kRunKey, "Hearthplay");
    (void)platform::DeleteUserRegistryValue(windows::kRunKey, "SomeoneElse");
    (void)platform::DeleteUserRegistryKey(windows::kUninstallKey);
  }
  TempDir root_;
};

TEST_F(WindowsInstall, WritesTheRegistryEntriesAndTheUninstallRemovesThemAndTheProgram) {
  // Another program's sign-in start, which must survive our uninstall.
  ASSERT_TRUE(platform::WriteUserRegistry(windows::kRunKey, {{{"SomeoneElse", "\"C:\\other.exe\""}}, {}}));

  const Paths paths = PathsFor({root_.path / "Local", root_.path / "Roaming"}, Layout::Windows);
  const fs::path downloaded = root_.path / "Downloads" / "hearthplay.exe";
  fs::create_directories(downloaded.parent_path());
  const std::string program(5000, 'p');  // 4 KiB and a bit: EstimatedSize rounds down
  std::ofstream(downloaded, std::ios::binary) << program;

  auto logs = std::make_shared<MemorySink>();
  std::vector<std::string> steps;
  InstallOptions o;
  o.version = "0.5.5";
  o.log = Logger(logs);
  o.progress = [&](const std::string& s) { steps.push_back(s); };
  o.paths = paths;
  o.running = downloaded;
  o.instance = {root_.path / "instance"};
  ASSERT_TRUE(Install(o)) << logs->text();

  EXPECT_EQ(steps, (std::vector<std::string>{"Closing any running copy", "Copying Hearthplay", "Adding it to the Start Menu",
                                             "Setting it to start when you sign in", "Adding it to Apps & Features"}));
  EXPECT_EQ(hp::testing::readAll(paths.exe), program);
  const std::string exe = paths.exe.string();
  EXPECT_EQ(runValue("Hearthplay"), "\"" + exe + "\" --background");
  auto entry = platform::ReadUserRegistry(windows::kUninstallKey);
  ASSERT_TRUE(entry) << entry.error().message();
  const auto want = windows::UninstallValues("0.5.5", paths.dir.string(), exe, program.size());
  EXPECT_EQ(sorted(entry->texts), sorted(want.texts));
  EXPECT_EQ(sorted(entry->numbers), sorted(want.numbers));
  EXPECT_NE(std::find(entry->numbers.begin(), entry->numbers.end(), std::pair<std::string, std::uint32_t>{"EstimatedSize", 4}),
            entry->numbers.end());
  // Wine's PowerShell makes no shortcut: the one step whose failure the install survives.
  if (!fs::exists(paths.menuEntry))
    EXPECT_NE(logs->text().find("install: Start Menu shortcut failed"), std::string::npos) << logs->text();

  // Installing again (a newer download) replaces the program and rewrites the entries.
  std::ofstream(downloaded, std::ios::binary | std::ios::trunc) << "newer";
  o.version = "0.5.6";
  ASSERT_TRUE(Install(o));
  EXPECT_EQ(hp::testing::readAll(paths.exe), "newer");
  auto again = platform::ReadUserRegistry(windows::kUninstallKey);
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(again->texts.begin(), again->texts.end(), std::pair<std::string, std::string>{"DisplayVersion", "0.5.6"}),
            again->texts.end());

  const fs::path data = root_.path / "data";
  fs::create_directories(data);
  std::ofstream(data / "hearthplay.db") << "db";
  UninstallOptions u;
  u.deleteData = true;
  u.dataDir = data;
  u.log = Logger(logs);
  u.paths = paths;
  u.instance = {root_.path / "instance"};
  auto lock = Uninstall(u);
  ASSERT_TRUE(lock) << lock.error().message();

  EXPECT_EQ(runValue("Hearthplay"), std::nullopt);
  EXPECT_EQ(runValue("SomeoneElse"), "\"C:\\other.exe\"");
  auto gone = platform::ReadUserRegistry(windows::kUninstallKey);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrNotExist)) << gone.error().message();
  EXPECT_FALSE(fs::exists(paths.menuEntry));
  EXPECT_FALSE(fs::exists(data));
  // The program folder (and its empty "Programs" parent is not ours) goes a little later.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(paths.dir); }, 60s)) << paths.dir;
  EXPECT_TRUE(fs::exists(paths.dir.parent_path()));
  // Removing entries that are gone already is no failure.
  EXPECT_TRUE(platform::DeleteUserRegistryKey(windows::kUninstallKey));
  EXPECT_TRUE(platform::DeleteUserRegistryValue(windows::kRunKey, "Hearthplay"));
}

TEST(WindowsInstallHelper, RefusesPathsTheCommandInterpreterWouldRead) {
  TempDir root;
  for (auto name : {"100%done", "a%PATH%b"}) {
    const fs::path dir = root.path / name;
    fs::create_directories(dir);
    auto r = platform::RemoveAfterExit({dir});
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find("isn't handed to the command interpreter"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(platform::DeleteUserRegistryKey(""));
}

}  // namespace
}  // namespace hp::install
