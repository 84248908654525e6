// The server role end to end, through the real executable: start, second copy, quit,
// busy port, log rotation.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/run.h"
#include "platform/env.h"
#include "platform/installation.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "core/testing/tempdir.h"

namespace hp::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hp::testing::TempDir;

using hp::testing::readAll;

TEST(OpenLog, RotatesOnlyAboveFiveMiB) {
  for (std::uintmax_t size : {LogRotateBytes, LogRotateBytes + 1}) {
    TempDir dir;
    auto log = dir.path / "hearthplay.log";
    fs::path old = log;
    old += ".1";
    std::ofstream(old) << "older generation";
    { std::ofstream create(log); }
    fs::resize_file(log, size);
    auto opened = openLog(dir.path);
    ASSERT_TRUE(opened) << opened.error().message();
    opened->log.info("hello");
    if (size == LogRotateBytes) {
      EXPECT_GT(fs::file_size(log), LogRotateBytes);  // appended to
      EXPECT_EQ(readAll(old), "older generation");
    } else {
      EXPECT_EQ(fs::file_size(old), LogRotateBytes + 1);  // replaced the older ".1"
      EXPECT_NE(readAll(log).find("msg=hello"), std::string::npos);
      EXPECT_LT(fs::file_size(log), 200u);
#ifndef _WIN32  // Windows files keep their folder's inherited permissions
      // The new file is created private to the user.
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
  }
}

// While running, too: once the log passes its size it moves to ".1" before the next line, so
// the two generations hold every line of the latest stretch and never grow past the limit.
TEST(OpenLog, RotatesWhileRunning) {
  TempDir dir;
  constexpr std::uintmax_t limit = 2000;
  auto opened = openLog(dir.path, limit);
  ASSERT_TRUE(opened) << opened.error().message();
  for (int i = 0; i < 100; ++i) opened->log.info("line", {{"n", i}, {"pad", std::string(60, 'x')}});
  const auto log = dir.path / "hearthplay.log";
  fs::path old = log;
  old += ".1";
  const std::string older = readAll(old), newer = readAll(log);
  EXPECT_LE(fs::file_size(log), limit + 200);
  EXPECT_LE(fs::file_size(old), limit + 200);
  EXPECT_NE(newer.find("n=99 "), std::string::npos);
  // No line lost between the generations: ".1" ends right before the first line of the log.
  auto first = std::stoi(newer.substr(newer.find("n=") + 2));
  EXPECT_NE(older.find(fmt::format("n={} ", first - 1)), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// The real program, beside this test.
std::string programPath() {
#ifdef _WIN32
  return (platform::RunningExecutable().parent_path() / "hearthplay.exe").string();
#else
  return HP_HEARTHPLAY_BIN;
#endif
}

// Where the program's copies find each other. Linux: a folder of the test's own, handed over
// as XDG_RUNTIME_DIR. Windows names its objects for the session, so there the tests share
// the session's one name and CTest runs them one at a time.
platform::InstancePlace placeOf(const fs::path& runtime) {
#ifdef _WIN32
  (void)runtime;
  return {};
#else
  return {runtime};
#endif
}

// Runs the real executable with its own instance folder.
class Server {
 public:
  Server(const fs::path& runtime, std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = programPath();
    o.args = std::move(args);
    o.env = {{"XDG_RUNTIME_DIR", runtime.string()}};
    auto p = platform::Process::start(Context::background(), std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    if (p) p_.emplace(std::move(*p));
  }
  // Exit status, or -1 when it has not exited within `limit` (a deadline sized for a loaded
  // machine running the sanitizer build, not a measure of how fast it stops).
  int waitExit(std::chrono::milliseconds limit) {
    if (!p_) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    while (p_->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (p_->running()) return -1;
    const auto st = p_->wait();
    return st.signal ? 128 + st.signal : st.code;
  }
  int pid() const { return p_ ? p_->pid() : -1; }

 private:
  std::optional<platform::Process> p_;  // ended, if still running, when the test is done
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int freePort() {
  auto s = platform::ListeningSocket::Listen("127.0.0.1:0");
  return s ? s->port() : 0;
}

TEST(ServerRole, StartsLogsSecondCopySignalsAndQuits) {
  TempDir runtime, data;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Server first(runtime.path, {"-headless", "-data", data.path.string(), "--addr", addr});
  auto log = data.path / "hearthplay.log";
  ASSERT_TRUE(waitFor([&] { return readAll(log).find("hearthplay started") != std::string::npos; }, 60s))
      << readAll(log);
  auto text = readAll(log);
  EXPECT_NE(text.find("version=0.5.5"), std::string::npos);
  EXPECT_NE(text.find("addr=" + addr), std::string::npos);
  std::string dataField = "data=";
  appendLogValue(dataField, data.path.string());  // quoted where it holds a backslash (Windows)
  EXPECT_NE(text.find(dataField), std::string::npos) << text;

  // A second copy signals Show and leaves at once, without touching the data folder.
  TempDir otherData;
  Server second(runtime.path, {"-headless", "-data", otherData.path.string()});
  EXPECT_EQ(second.waitExit(30s), 0);
  EXPECT_FALSE(fs::exists(otherData.path / "hearthplay.log"));

  // The Quit signal runs the orderly shutdown.
  EXPECT_TRUE(platform::SignalInstance(platform::InstanceSignal::Quit, placeOf(runtime.path)));
  EXPECT_EQ(first.waitExit(30s), 0);
  EXPECT_NE(readAll(log).find("shutting down"), std::string::npos);
}

TEST(ServerRole, TerminationSignalShutsDown) {
#ifdef _WIN32
  GTEST_SKIP() << "a console's Ctrl+C reaches every program on it, this test's too; the Quit event "
                  "(StartsLogsSecondCopySignalsAndQuits) is how Windows asks the server to stop";
#else
  TempDir runtime, data;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Server s(runtime.path, {"--headless", "--data", data.path.string(), "-addr", addr});
  ASSERT_TRUE(waitFor([&] { return readAll(data.path / "hearthplay.log").find("hearthplay started") != std::string::npos; }, 60s));
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.waitExit(30s), 0);
#endif
}

TEST(ServerRole, BusyPortExitsOneAndLeavesNoLock) {
  TempDir runtime, data;
  auto blocker = platform::ListeningSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(blocker) << blocker.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string(blocker->port());

  Server s(runtime.path, {"-headless", "-data", data.path.string(), "-addr", addr});
  EXPECT_EQ(s.waitExit(30s), 1);
  EXPECT_NE(readAll(data.path / "hearthplay.log").find("port in use: " + addr), std::string::npos);
  // The lock went with the process: this process can take it now.
  EXPECT_NE(platform::AcquireInstance(0ms, placeOf(runtime.path)), nullptr);
}

#ifdef _WIN32
// With the desktop, on the test run's display: the tray only (-background opens nothing),
// and the Quit event ends the shell's loop and the program the orderly way. (The Linux
// program's tray is hp_cmd_desktop_test's, against a stand-in panel.)
TEST(ServerRole, BackgroundRunsWithTheTrayUntilQuit) {
  if (platform::EnvOr("DISPLAY").empty()) GTEST_SKIP() << "no display for Wine (the test run starts Xvfb and sets DISPLAY)";
  TempDir runtime, data;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Server s(runtime.path, {"-portable", "-background", "-data", data.path.string(), "-addr", addr});
  const auto log = data.path / "hearthplay.log";
  ASSERT_TRUE(waitFor([&] { return readAll(log).find("no window on this PC") != std::string::npos; }, 60s))
      << readAll(log);
  EXPECT_EQ(readAll(log).find("running without a window"), std::string::npos) << readAll(log);
  EXPECT_TRUE(platform::SignalInstance(platform::InstanceSignal::Quit, placeOf(runtime.path)));
  EXPECT_EQ(s.waitExit(30s), 0);
  EXPECT_NE(readAll(log).find("shutting down"), std::string::npos) << readAll(log);
}
#endif

TEST(ServerRole, UnknownOptionIsAUsageError) {
  TempDir runtime;
  Server s(runtime.path, {"-nonsense"});
  EXPECT_EQ(s.waitExit(30s), 2);
}

}  // namespace
}  // namespace hp::cmd
