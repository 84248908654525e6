// What a start prints, through the real executable: on a terminal (a pseudo-terminal here)
// the addresses, a QR code of the first one and the setup code, which then lets another
// device make the first account; into a pipe only the bare addresses.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/tempdir.h"
#include "qr/qr.h"
#include "server/testclient.h"
#include "ui/qr_grid_test_util.h"

namespace hp::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hp::testing::TempDir;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace with one veth link to this one, private addresses on both ends: the
// program inside sees a home network of its own, and this test is another device on it.
class NetNamespace {
 public:
  NetNamespace() {
    const int n = ::getpid() % 200 + 20;
    name_ = "hpui" + std::to_string(::getpid());
    outer_ = "hpa" + std::to_string(::getpid());
    inner_ = "hpb" + std::to_string(::getpid());
    hostIP_ = "172.31." + std::to_string(n) + ".1";
    innerIP_ = "172.31." + std::to_string(n) + ".2";
    if (sh("ip netns add " + name_) != 0) {
      why_ = "can't create a network namespace (ip netns add failed)";
      return;
    }
    made_ = true;
    const char* steps[] = {"ip link add {o} type veth peer name {i}",
                           "ip link set {i} netns {n}",
                           "ip addr add {h}/30 dev {o}",
                           "ip link set {o} up",
                           "ip -n {n} addr add {p}/30 dev {i}",
                           "ip -n {n} link set {i} up",
                           "ip -n {n} link set lo up"};
    for (std::string s : steps) {
      for (auto [k, v] : {std::pair{"{o}", outer_}, {"{i}", inner_}, {"{n}", name_}, {"{h}", hostIP_}, {"{p}", innerIP_}})
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, 3, v);
      if (sh(s) != 0) {
        why_ = "network namespace set-up failed: " + s;
        return;
      }
    }
    fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) why_ = "can't open the namespace";
  }
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
    if (made_) sh("ip netns del " + name_);  // takes the inner end, and with it the pair
    sh("ip link del " + outer_);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int fd() const { return fd_; }
  const std::string& innerIP() const { return innerIP_; }

 private:
  std::string name_, outer_, inner_, hostIP_, innerIP_, why_;
  bool made_ = false;
  int fd_ = -1;
};

// The program in a session and process group of its own, its output on a pseudo-terminal
// (or a pipe), optionally inside a network namespace. Killed with its group on every way out.
class Program {
 public:
  Program(const fs::path& runtime, std::vector<std::string> args, bool terminal, int netns = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY="))
        env.emplace_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = HP_HEARTHPLAY_BIN;
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (terminal) {
      if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) return;
    } else if (::pipe(out) != 0) {
      return;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(devnull, 2);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(devnull);
    fd_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Reads output until `done` says so or the deadline passes; returns all read so far.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done(out_) && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;  // EOF, or EIO once the terminal's other side has gone
      out_.append(buf, size_t(n));
    }
    return out_;
  }

  int stop() {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // Keep the terminal drained so a late write can't block the program.
      readUntil([](const std::string&) { return false; }, 50ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string out_;
};

// The code in the log would hand the first admin account to anyone who can read it.
bool logHoldsCode(const std::string& log, const std::string& code) {
  return std::regex_search(log, std::regex("(^|[^0-9])" + code.substr(0, 3) + " ?" + code.substr(3) + "([^0-9]|$)"));
}

TEST(StartupOutput, TerminalShowsAddressesQRAndAWorkingSetupCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (sh("ip netns list") != 0) GTEST_SKIP() << "ip netns is not available";
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  TempDir runtime, data;
  Program p(runtime.path, {"-headless", "-data", data.path.string()}, true, ns.fd());
  ASSERT_TRUE(p.started());
  auto hasCode = [](const std::string& s) { return s.find("Setup code: ") != std::string::npos && s.find("first one") != std::string::npos; };
  std::string out = ui::testing::stripEscapes(p.readUntil(hasCode, 90s));
  ASSERT_TRUE(hasCode(out)) << out << "\nlog:\n" << readFile(data.path / "hearthplay.log");

  // The home-network address first, then the PC's own.
  const std::string first = "http://" + ns.innerIP() + ":8770";
  auto lan = out.find("\n    " + first + "\n");
  auto local = out.find("\n    http://localhost:8770\n");
  ASSERT_NE(lan, std::string::npos) << out;
  EXPECT_NE(local, std::string::npos) << out;
  EXPECT_LT(lan, local);

  // The printed blocks are the QR code of the first address.
  auto code = qr::Encode(first);
  ASSERT_TRUE(code);
  auto symbol = ui::testing::cropSymbol(ui::testing::blockPicture(out));
  EXPECT_EQ(symbol.size, code->size);
  EXPECT_EQ(symbol.modules, code->modules);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Setup code: ([0-9]{3}) ([0-9]{3})"))) << out;
  const std::string setup = m[1].str() + m[2].str();

  // Another device on the home network: without the code it is refused, with the printed
  // one it makes the first account.
  namespace t = hp::server::testing;
  const std::vector<std::string> headers{"Content-Type: application/json", "X-Hearthplay: 1"};
  auto body = [](const std::string& code) {
    return R"({"username":"ada","password":"correct horse battery","code":")" + code + "\"}";
  };
  auto refused = t::post(first + "/api/setup", body(""), headers);
  EXPECT_EQ(refused.status, 403) << refused.error << refused.body;
  auto made = t::post(first + "/api/setup", body(m[1].str() + " " + m[2].str()), headers);
  EXPECT_EQ(made.status, 200) << made.error << made.body;

  EXPECT_EQ(p.stop(), 0);
  auto log = readFile(data.path / "hearthplay.log");
  EXPECT_NE(log.find("hearthplay started"), std::string::npos);
  EXPECT_FALSE(logHoldsCode(log, setup)) << log;
}

// Also: with no display, a start that would show a window runs as with -headless.
TEST(StartupOutput, PipeGetsBareAddressesOnly) {
  TempDir runtime, data;
  Program p(runtime.path, {"-portable", "-data", data.path.string(), "-addr", "127.0.0.1:0"}, false);
  ASSERT_TRUE(p.started());
  // Bound to one address: that is the only one there is, with the port the system chose.
  auto line = std::regex("^http://127\\.0\\.0\\.1:[1-9][0-9]*\n$");
  std::string out = p.readUntil([&](const std::string& s) { return s.find('\n') != std::string::npos; }, 90s);
  EXPECT_EQ(p.stop(), 0);
  out = p.readUntil([](const std::string&) { return false; }, 200ms);  // anything written late
  EXPECT_TRUE(std::regex_match(out, line)) << out;
  EXPECT_NE(readFile(data.path / "hearthplay.log").find("running without a window"), std::string::npos);
}

}  // namespace
}  // namespace hp::cmd
