// Per-user install on a Linux desktop: freedesktop.org desktop entries in the user's
// applications and autostart folders, and a helper that removes the program's folder after
// the uninstaller has exited.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/files.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/installation.h"
#include "platform/linux/detach_linux.h"
#include "platform/linux/unique_fd.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

fs::path xdgFolder(std::string_view var, const char* underHome) {
  if (auto v = EnvOr(var); v.starts_with('/')) return fs::path(v);
  if (auto h = EnvOr("HOME"); !h.empty()) return fs::path(h) / underHome;
  return {};
}

// A string value of a desktop entry: backslash, line ends and tabs escaped.
std::string entryValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One argument of an Exec line, always in double quotes so that no character of a path can
// split it or be read as a field code. The quoting comes first, the string escapes of the
// whole value after (entryValue): a backslash in a path becomes four in the file.
std::string execArg(std::string_view a) {
  std::string out = "\"";
  for (char c : a) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string execLine(const fs::path& exe, const std::vector<std::string>& args) {
  std::string line = execArg(exe.string());
  for (const auto& a : args) line += " " + execArg(a);
  return entryValue(line);
}

Result<void> writeEntry(const fs::path& where, const std::string& text) {
  HP_CHECK(createDirs(where.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec));
  return writeFileAtomic(where, text,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace

UserFolders CurrentUserFolders() {
  return {xdgFolder("XDG_DATA_HOME", ".local/share"), xdgFolder("XDG_CONFIG_HOME", ".config")};
}

fs::path RunningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  // The file was replaced or removed while we run.
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return fs::path(p);
}

Result<void> WriteMenuEntry(const fs::path& where, const ProgramEntry& e) {
  std::string t = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  t += "Name=" + entryValue(e.name) + "\n";
  t += "Comment=" + entryValue(e.description) + "\n";
  t += "Exec=" + execLine(e.exe, {}) + "\n";
  t += "Terminal=false\nCategories=Game;Network;\n";
  t += "X-Hearthplay-Version=" + entryValue(e.version) + "\n";
  t += "X-Hearthplay-InstallLocation=" + entryValue(e.installDir.string()) + "\n";
  t += "Actions=uninstall;\n\n[Desktop Action uninstall]\n";
  t += "Name=" + entryValue("Remove " + e.name) + "\n";
  t += "Exec=" + execLine(e.exe, e.uninstallArgs) + "\n";
  return writeEntry(where, t);
}

Result<void> WriteSignInEntry(const fs::path& where, const ProgramEntry& e) {
  std::string t = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  t += "Name=" + entryValue(e.name) + "\n";
  t += "Comment=" + entryValue(e.description) + "\n";
  t += "Exec=" + execLine(e.exe, e.signInArgs) + "\n";
  t += "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return writeEntry(where, t);
}

Result<void> RemoveEntry(const fs::path& where) {
  std::error_code ec;
  fs::remove(where, ec);
  if (ec) return fail(errnoError("remove " + where.string(), ec.value()));
  return ok();
}

Result<void> RemoveAfterExit(const std::vector<fs::path>& paths) {
  if (paths.empty()) return ok();
  const fs::path rm = SystemTool("rm");
  if (rm.empty()) return fail("rm not found");
  // Everything the helper needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = {"rm", "-r", "-f", "--"};
  for (const auto& p : paths) args.push_back(p.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string pathVar = "PATH=/usr/bin:/bin";
  char* envp[] = {pathVar.data(), nullptr};
  const std::string rmPath = rm.string();

  // Our own end, as the helper will wait for it: opened now, while we surely run. Both
  // descriptors are moved above the standard ones, which the helper replaces.
  UniqueFd self(highFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))));
  if (!self) return fail(errnoError("watch this process", errno));
  UniqueFd devnull(highFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devnull) return fail(errnoError("open /dev/null", errno));

  const pid_t pid = ::fork();
  if (pid < 0) return fail(errnoError("fork", errno));
  if (pid == 0) {
    // A session of its own, and adopted by the system once the middle process is gone, so
    // neither our end nor a closed terminal takes it along.
    ::setsid();
    const pid_t again = ::fork();
    if (again != 0) ::_exit(again < 0 ? 1 : 0);
    // None of our descriptors stays with it while it waits: a reader of our output sees its
    // end when we end.
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    ::dup2(self.get(), 3);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    pollfd p{3, POLLIN, 0};
    while (::poll(&p, 1, 30000) < 0 && errno == EINTR) {
    }
    ::close(3);
    defaultSignals();
    (void)!::chdir("/");
    ::execve(rmPath.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("start the removal helper: fork failed");
  return ok();
}

}  // namespace hp::platform
