// The installer, the uninstaller and the elevated step through the real executable, in a
// throwaway home with a stand-in system (its pkexec runs the step as the test's own user,
// its firewall tool notes its calls).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/testing/tempdir.h"
#include "platform/instance.h"
#include "platform/process.h"

extern char** environ;

namespace hp::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hp::testing::TempDir;

using hp::testing::readAll;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

void writeScript(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Whether a process runs the program at `exe` (the copy an install started, say).
bool runs(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string target = fs::read_symlink(e.path() / "exe", ec).string();
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    if (!ec && target == exe.string()) return true;
  }
  return false;
}

struct Ran {
  int code = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took{};
};

class Home : public ::testing::Test {
 protected:
  TempDir home{"hp-home-"};
  fs::path share = home.path / ".local/share", config = home.path / ".config", runtime = home.path / "run",
           sys = home.path / "sys", download = home.path / "Downloads" / "hearthplay";
  fs::path installed = share / "Hearthplay/bin/hearthplay";
  fs::path data = config / "Hearthplay";

  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(download.parent_path());
    // A link where the file system allows one: the program is large in a sanitizer build.
    std::error_code ec;
    fs::create_hard_link(HP_HEARTHPLAY_BIN, download, ec);
    if (ec) fs::copy_file(HP_HEARTHPLAY_BIN, download);
    // The stand-in system: pkexec runs the step as we are; ufw is switched on.
    writeScript(sys / "usr/bin/pkexec", "exec \"$@\"\n");
    writeScript(sys / "usr/sbin/ufw", "echo \"ufw $*\" >> '" + (sys / "ufw.txt").string() +
                                          "'\n[ \"$1\" = status ] && echo 'Status: active'\nexit 0\n");
    writeScript(sys / "usr/sbin/modprobe", "exit 0\n");
    fs::create_symlink("/bin/rm", sys / "usr/bin/rm");
  }

  // Runs the program with `args`, answering its questions with `answers`.
  Ran run(const fs::path& exe, std::vector<std::string> args, const std::string& answers = "") {
    platform::ProcessOptions o;
    o.program = exe.string();
    o.args = std::move(args);
    o.replaceEnv = true;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      const auto name = kv.substr(0, kv.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.starts_with("XDG_") || name == "HOME") continue;
      o.env.emplace_back(std::string(name), std::string(kv.substr(name.size() + 1)));
    }
    o.env.emplace_back("HOME", home.path.string());
    o.env.emplace_back("XDG_DATA_HOME", share.string());
    o.env.emplace_back("XDG_CONFIG_HOME", config.string());
    o.env.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    o.env.emplace_back("HEARTHPLAY_SYSTEM_DIR", sys.string());
    o.stdinMode = platform::Input::Pipe;
    o.stdoutMode = platform::Output::Capture;
    o.stderrMode = platform::Output::Capture;
    const auto start = std::chrono::steady_clock::now();
    auto p = platform::Process::start(Context::background().withTimeout(180s), std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    (void)p->writeStdin(answers);
    p->closeStdin();
    auto st = p->wait();
    return {st.signal ? -1 : st.code, p->stdoutText(), p->stderrText(), std::chrono::steady_clock::now() - start};
  }

  platform::InstancePlace place() const { return {runtime}; }
};

// Stands for a running server: holds the instance lock, notes Show and Quit, and lets go of
// the lock on Quit when it is told to.
struct RunningCopy {
  std::mutex mu;
  std::unique_ptr<platform::InstanceLock> lock;
  std::atomic<int> shows{0}, quits{0};
  std::atomic<bool> quitOnRequest{false};
  std::unique_ptr<platform::SignalWatcher> watcher;

  explicit RunningCopy(const platform::InstancePlace& p) {
    lock = platform::AcquireInstance(0ms, p);
    watchAgain(p);
  }
  void stopWatching() { watcher.reset(); }
  void watchAgain(const platform::InstancePlace& p) {
    auto w = platform::WatchSignals(
        Context::background(), [this] { ++shows; },
        [this] {
          ++quits;
          if (quitOnRequest) {
            std::lock_guard lk(mu);
            lock.reset();
          }
        },
        p);
    if (w) watcher = std::move(*w);
  }
};

TEST_F(Home, InstallAgainThenUninstallKeepingTheData) {
  RunningCopy copy(place());
  ASSERT_TRUE(copy.lock && copy.watcher);

  Ran r = run(download, {}, "y\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Install Hearthplay on this PC?"), std::string::npos) << r.out;
  EXPECT_EQ(copy.quits.load(), 1);  // the running copy was asked to quit first
  EXPECT_EQ(fs::file_size(installed), fs::file_size(download));
  EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string exe = installed.string();
  EXPECT_NE(readAll(share / "applications/hearthplay.desktop").find("\nExec=\"" + exe + "\" \"--uninstall\"\n"),
            std::string::npos);
  EXPECT_NE(readAll(share / "applications/hearthplay.desktop").find("\nX-Hearthplay-Version=0.5.5\n"), std::string::npos);
  EXPECT_NE(readAll(config / "autostart/hearthplay.desktop").find("\nExec=\"" + exe + "\" \"--background\"\n"),
            std::string::npos);
  const std::string log = readAll(data / "hearthplay.log");
  EXPECT_NE(log.find("install: Setting it to start when you sign in"), std::string::npos) << log;
  // The elevated copy's log reaches the installer's, and the firewall got its rules.
  EXPECT_NE(log.find("firewall rules added"), std::string::npos) << log;
  EXPECT_NE(readAll(sys / "ufw.txt").find("ufw allow proto tcp from 192.168.0.0/16 to any port 8770,443,8443"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(sys / "etc/udev/rules.d/60-hearthplay-uinput.rules"));
  // The installed copy was started: finding this one running, it asked it to show itself.
  EXPECT_TRUE(waitFor([&] { return copy.shows.load() >= 1; }, 60s));

  // The download run again offers to install again and replaces the program.
  copy.stopWatching();
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  const auto inodeBefore = st.st_ino;
  r = run(download, {}, "y\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Install Hearthplay on this PC?"), std::string::npos);
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, inodeBefore);  // a new file swapped in, not written over
  EXPECT_FALSE(fs::exists(fs::path(installed) += ".new"));
  EXPECT_FALSE(fs::exists(fs::path(installed) += ".old"));

  // "No" to the question installs nothing.
  r = run(download, {}, "n\n");
  EXPECT_EQ(r.code, 0);

  // Uninstall while the server runs: it is asked to quit, does, and the uninstall goes on.
  // (The copy the install started has found this one running and gone first.)
  ASSERT_TRUE(waitFor([&] { return !runs(installed); }, 60s));
  copy.quitOnRequest = true;
  copy.watchAgain(place());
  ASSERT_TRUE(copy.watcher);
  r = run(installed, {"--uninstall"}, "y\nn\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(copy.quits.load(), 2);
  EXPECT_NE(r.out.find("Hearthplay has been removed."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(share / "applications/hearthplay.desktop"));
  EXPECT_FALSE(fs::exists(config / "autostart/hearthplay.desktop"));
  EXPECT_TRUE(fs::exists(data / "hearthplay.log"));  // the data stays
  EXPECT_NE(readAll(sys / "ufw.txt").find("ufw delete allow proto tcp from 10.0.0.0/8"), std::string::npos);
  // The program folder goes once the uninstaller has exited.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(share / "Hearthplay"); }, 60s));
}

TEST_F(Home, UninstallDeletingTheDataAndOneThatCantCloseTheServer) {
  {
    RunningCopy holder(place());  // keeps the installed copy from starting a server
    holder.stopWatching();
    ASSERT_EQ(run(download, {}, "y\n").code, 0);
    ASSERT_TRUE(waitFor([&] { return !runs(installed); }, 60s));
  }
  // A server that answers but never exits: the uninstaller gives up after 20 s.
  {
    RunningCopy stuck(place());
    Ran r = run(installed, {"--uninstall"}, "y\ny\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("uninstall failed: Hearthplay didn't close; close it from the tray icon and try again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stuck.quits.load(), 1);
    EXPECT_GE(r.took, 19s);
    EXPECT_LT(r.took, 60s);
    EXPECT_TRUE(fs::exists(installed));
  }
  Ran r = run(installed, {"--uninstall"}, "y\ny\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(share / "Hearthplay"); }, 60s));
}

TEST_F(Home, ElevatedStepRefusesADriverNobodyCanCheck) {
  const fs::path marker = home.path / "ran";
  const fs::path driver = home.path / "driver.sh";
  writeScript(driver, "touch '" + marker.string() + "'\n");
  Ran r = run(download, {"--elevated-setup", "--driver", driver.string()});
  EXPECT_EQ(r.code, 0) << r.err;  // the outcome is in the log, the exit is always 0
  EXPECT_NE(r.err.find("the controller driver installer isn't the expected one, so it wasn't run"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(r.err.find("firewall rules added"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hp::cmd
