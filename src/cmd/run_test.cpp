// The server role end to end, through the real executable: start, second copy, quit,
// busy port, log rotation.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/run.h"
#include "platform/instance.h"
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
      // The new file is created private to the user.
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs the real executable with its own instance folder.
class Server {
 public:
  Server(const fs::path& runtime, std::vector<std::string> args) {
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = HP_HEARTHPLAY_BIN;
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it has not exited within `limit` (a deadline sized for a loaded
  // machine running the sanitizer build, not a measure of how fast it stops).
  int waitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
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
  EXPECT_NE(text.find("data=" + data.path.string()), std::string::npos);

  // A second copy signals Show and leaves at once, without touching the data folder.
  TempDir otherData;
  Server second(runtime.path, {"-headless", "-data", otherData.path.string()});
  EXPECT_EQ(second.waitExit(30s), 0);
  EXPECT_FALSE(fs::exists(otherData.path / "hearthplay.log"));

  // The Quit signal runs the orderly shutdown.
  EXPECT_TRUE(platform::SignalInstance(platform::InstanceSignal::Quit, {runtime.path}));
  EXPECT_EQ(first.waitExit(30s), 0);
  EXPECT_NE(readAll(log).find("shutting down"), std::string::npos);
}

TEST(ServerRole, TerminationSignalShutsDown) {
  TempDir runtime, data;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Server s(runtime.path, {"--headless", "--data", data.path.string(), "-addr", addr});
  ASSERT_TRUE(waitFor([&] { return readAll(data.path / "hearthplay.log").find("hearthplay started") != std::string::npos; }, 60s));
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.waitExit(30s), 0);
}

TEST(ServerRole, BusyPortExitsOneAndLeavesNoLock) {
  TempDir runtime, data;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Server s(runtime.path, {"-headless", "-data", data.path.string(), "-addr", addr});
  EXPECT_EQ(s.waitExit(30s), 1);
  EXPECT_NE(readAll(data.path / "hearthplay.log").find("port in use: " + addr), std::string::npos);
  ::close(blocker);
  // The lock went with the process: this process can take it now.
  EXPECT_NE(platform::AcquireInstance(0ms, {runtime.path}), nullptr);
}

TEST(ServerRole, UnknownOptionIsAUsageError) {
  TempDir runtime;
  Server s(runtime.path, {"-nonsense"});
  EXPECT_EQ(s.waitExit(30s), 2);
}

}  // namespace
}  // namespace hp::cmd
