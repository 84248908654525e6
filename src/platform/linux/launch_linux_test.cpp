#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/foreground.h"
#include "platform/launch.h"
#include "core/testing/tempdir.h"

namespace hp::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hp::testing::TempDir;

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

std::string waitForFile(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("end\n") != std::string::npos) return ss.str();
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// The started program reports its working folder, arguments, session and parent, then
// (with KEEP set) stays, as `sleep`, for its descriptors to be looked at.
constexpr const char* kReporter =
    "out=\"$REPORT\"\n"
    "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
    "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ ppid=$PPID\"\n"
    "  echo end; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
    "[ -n \"$KEEP\" ] && exec sleep 30\n";

TEST(StartDetached, OwnSessionFolderArgumentsAndNoInheritedDescriptors) {
  TempDir tmp;
  fs::create_directories(tmp.path / "game" / "data");
  writeScript(tmp.path / "game" / "start.sh", kReporter);
  const fs::path report = tmp.path / "report";
  ::setenv("REPORT", report.c_str(), 1);
  ::setenv("KEEP", "1", 1);
  // A descriptor of ours without close-on-exec must not reach the game.
  const int leaky = ::dup(1);

  const std::vector<std::string> args = {"--level", "two words", "$(touch x); ;&|"};
  ASSERT_TRUE(StartDetached((tmp.path / "game" / "start.sh").string(), args, (tmp.path / "game" / "data").string()));
  const std::string got = waitForFile(report);
  ::close(leaky);
  ::unsetenv("REPORT");
  ::unsetenv("KEEP");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.find("cwd=" + (tmp.path / "game" / "data").string() + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("arg=--level\narg=two words\narg=$(touch x); ;&|\n"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(tmp.path / "game" / "data" / "x"));

  unsigned sid = 0, pid = 0, ppid = 0;
  ASSERT_EQ(std::sscanf(got.substr(got.find("sid=")).c_str(), "sid=%u pid=%u ppid=%u", &sid, &pid, &ppid), 3) << got;
  EXPECT_NE(static_cast<pid_t>(sid), ::getsid(0));  // a session of its own
  EXPECT_NE(ppid, CurrentProcessId());              // not our child
  // Only its standard input and outputs stay open once it runs (`sleep` by now; the loader
  // may hold a library file open for a moment while it starts).
  std::vector<std::string> fds;
  for (int i = 0; i < 500; ++i) {
    fds.clear();
    if (fs::path(ProcessPath(pid)).filename() == "sleep") {
      for (auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) fds.push_back(e.path().filename());
      std::sort(fds.begin(), fds.end());
      if (fds == std::vector<std::string>{"0", "1", "2"}) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(StartDetached, FailuresAreReported) {
  auto missing = StartDetached("/nonexistent/game.bin", {}, "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start /nonexistent/game.bin: No such file or directory");

  TempDir tmp;
  writeScript(tmp.path / "ok.sh", "exit 0\n");
  auto badDir = StartDetached((tmp.path / "ok.sh").string(), {}, "/nonexistent/dir");
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().message().find("working folder /nonexistent/dir: No such file or directory"),
            std::string::npos)
      << badDir.error().message();
}

TEST(Launch, RulesBeforeStarting) {
  auto none = Launch({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this game has no way to start it");

  // Copies of a harmless program under game-like names, running.
  TempDir tmp;
  const auto ctx = Context::background();
  std::vector<Process> running;
  for (const char* name : {"ChessGame", "GalaxyClient.exe"}) {
    fs::copy_file("/bin/sleep", tmp.path / name);
    auto p = Process::start(ctx, {.program = (tmp.path / name).string(), .args = {"30"}});
    ASSERT_TRUE(p);
    running.push_back(std::move(*p));
  }
  for (int i = 0; i < 200 && !isRunning("chessgame"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(isRunning("CHESSGAME"));

  // Already running (matched by file name, any case): nothing is started, so a path that
  // doesn't exist still succeeds.
  EXPECT_TRUE(Launch({.Exe = "/elsewhere/chessgame"}));
  // The GOG client is started again whatever runs: here that start fails, proving it was tried.
  auto galaxy = Launch({.Exe = "/elsewhere/galaxyclient.exe"});
  ASSERT_FALSE(galaxy);
  EXPECT_NE(galaxy.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Launch, ProgramStartsInItsOwnFolderAndLinksGoToTheDesktopHandler) {
  TempDir tmp;
  const fs::path report = tmp.path / "report";
  ::setenv("REPORT", report.c_str(), 1);
  fs::create_directories(tmp.path / "Game Folder");
  writeScript(tmp.path / "Game Folder" / "run-game", kReporter);
  ASSERT_TRUE(Launch({.Exe = (tmp.path / "Game Folder" / "run-game").string(), .Args = {"-windowed"}}));
  std::string got = waitForFile(report);
  EXPECT_NE(got.find("cwd=" + (tmp.path / "Game Folder").string() + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("arg=-windowed\n"), std::string::npos) << got;

  // The link is handed, as one argument, to the desktop's opener (a stand-in here).
  fs::remove(report);
  writeScript(tmp.path / "xdg-open", kReporter);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp.path.string() + ":" + oldPath).c_str(), 1);
  auto r = Launch({.URI = "steam://rungameid/620", .Exe = "/ignored"});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(r);
  got = waitForFile(report);
  ::unsetenv("REPORT");
  EXPECT_NE(got.find("arg=steam://rungameid/620\nsid="), std::string::npos) << got;
}

}  // namespace
}  // namespace hp::platform
