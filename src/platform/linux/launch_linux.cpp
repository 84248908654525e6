#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "platform/linux/detach_linux.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace hp::platform {
namespace {

// A program name without a slash is looked up in PATH, here, before forking.
std::string resolve(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return exe;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + exe;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return exe;  // execve will say it is missing
}

struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 fork
  int err;
};

// Forks twice so the program is adopted by the system rather than left as our child, in a
// session of its own, with default signal handling, its input and output on /dev/null and
// none of our descriptors. Failures of the child's set-up come back through a pipe closed
// on a successful exec. Between fork and exec only async-signal-safe calls are made.
Result<void> spawnDetached(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<std::string>& extraEnv) {
  const std::string path = resolve(exe);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (auto& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd devnull(highFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devnull.get() < 0) return fail(errnoError("start " + exe + ": open /dev/null", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("start " + exe + ": pipe", errno));
  UniqueFd readEnd(highFd(p[0])), writeEnd(highFd(p[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return fail(errnoError("start " + exe + ": pipe", errno));

  const pid_t pid = ::fork();
  if (pid < 0) return fail(errnoError("start " + exe + ": fork", errno));
  if (pid == 0) {
    const int w = writeEnd.get();
    const auto report = [w](int stage, int err) {
      ChildFailure f{stage, err};
      (void)!::write(w, &f, sizeof f);
      ::_exit(127);
    };
    ::setsid();
    const pid_t again = ::fork();
    if (again < 0) report(3, errno);
    if (again > 0) ::_exit(0);
    defaultSignals();
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) report(1, errno);
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    ::dup3(w, 3, O_CLOEXEC);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execve(path.c_str(), argv.data(), envp.data());
    // fd 3 is the pipe now.
    ChildFailure f{2, errno};
    (void)!::write(3, &f, sizeof f);
    ::_exit(127);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildFailure f{};
  ssize_t n;
  while ((n = ::read(readEnd.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    switch (f.stage) {
      case 1: return fail(errnoError(fmt::format("start {}: working folder {}", exe, dir), f.err));
      case 3: return fail(errnoError("start " + exe + ": fork", f.err));
      default: return fail(errnoError("start " + exe, f.err));
    }
  }
  return ok();
}

}  // namespace

Result<void> OpenURI(const std::string& uri) {
  std::vector<std::string> env;
  // With no session bus, xdg-open's helpers would try to start one of their own.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  return spawnDetached("xdg-open", {uri}, {}, env);
}

Result<void> StartDetached(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
  return spawnDetached(exe, args, dir, {});
}

}  // namespace hp::platform
