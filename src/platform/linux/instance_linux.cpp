// The instance lock is flock() on a file in the user's runtime folder; the Show and Quit
// signals are one-word messages over a Unix-domain socket beside it. flock() goes with the
// process, so a crashed copy never leaves a stale lock behind.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/instance.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

// A folder only this user can use: $XDG_RUNTIME_DIR, else /tmp/hearthplay-<uid> (0700,
// owned by us — refuse a folder someone else planted there).
Result<fs::path> instanceDir(const InstancePlace& place) {
  if (!place.dir.empty()) return place.dir;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    struct stat st {};
    // A value that isn't a folder owned by this user is passed over in favour of the /tmp folder.
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return fs::path(x);
  }
  fs::path dir = fs::path("/tmp") / ("hearthplay-" + std::to_string(::getuid()));
  // EEXIST is the normal case after the first run; the checks below decide whether the existing
  // folder will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("instance folder", errno));
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link planted under this name fails the folder test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("instance folder", errno));
  // The mask 077 covers all group and other bits: 0700 passes, while 0755 leaves 055 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("instance folder " + dir.string() + " is not private to this user");
  return dir;
}

fs::path lockPath(const fs::path& dir) { return dir / "hearthplay.lock"; }
fs::path socketPath(const fs::path& dir) { return dir / "hearthplay.sock"; }

// Owns the locked descriptor. Closing it releases the lock; the lock file itself stays behind,
// since its presence means nothing.
class FlockInstance : public InstanceLock {
 public:
  explicit FlockInstance(int fd) : fd_(fd) {}
  ~FlockInstance() override { ::close(fd_); }

 private:
  int fd_;
};

bool fillAddr(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The path must fit with its terminating zero, hence >= and not >.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Listens on its own thread and runs the callbacks there, one at a time. A callback must not
// destroy the watcher, because the destructor would then join the thread it runs on.
class SocketWatcher : public SignalWatcher {
 public:
  SocketWatcher(int fd, fs::path path, const Context& ctx, std::function<void()> onShow, std::function<void()> onQuit)
      : fd_(fd), path_(std::move(path)), ctx_(ctx.withCancel()) {
    // Started in the body, when the descriptor, path and context that the loop reads are already
    // set up.
    thread_ = std::thread([this, onShow = std::move(onShow), onQuit = std::move(onQuit)] { loop(onShow, onQuit); });
  }
  ~SocketWatcher() override {
    // The thread must be finished before the descriptor is closed, or the loop could poll a closed
    // or reused number. The join can take up to the 500 ms poll, longer if a client or callback is
    // being served.
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void loop(const std::function<void()>& onShow, const std::function<void()>& onQuit) {
    while (!ctx_.done()) {
      pollfd p{fd_, POLLIN, 0};
      // The wait only bounds how late the end of the context is noticed; a signal wakes
      // the poll at once.
      int n = ::poll(&p, 1, 500);
      if (n <= 0) continue;
      // The listening socket is non-blocking, so a client that has gone since the poll gives an
      // error here instead of a hang. The accepted socket doesn't inherit that flag.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[16] = {};
      pollfd pc{c, POLLIN, 0};
      ssize_t got = 0;
      // A client that connects and sends nothing holds up the loop for at most a second, then
      // counts as an empty word.
      if (::poll(&pc, 1, 1000) > 0) got = ::read(c, buf, sizeof buf - 1);
      std::string word(buf, got > 0 ? static_cast<size_t>(got) : 0);
      while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.pop_back();
      bool known = word == "show" || word == "quit";
      // The answer goes out before the callback runs, so the sender isn't kept waiting by it: "ok"
      // means received, not carried out.
      if (known) (void)!::write(c, "ok\n", 3);
      ::close(c);
      if (word == "show" && onShow) onShow();
      if (word == "quit" && onQuit) onQuit();
    }
  }

  int fd_;
  fs::path path_;
  Context ctx_;
  std::thread thread_;
};

}  // namespace

// Tries for the lock until the wait is over; a wait of zero still makes one attempt. A null result
// with *why left untouched means another holder kept the lock, while a real error fills it in.
std::unique_ptr<InstanceLock> AcquireInstance(std::chrono::milliseconds wait, const InstancePlace& place,
                                              Error* why) {
  auto dir = instanceDir(place);
  if (!dir) {
    if (why) *why = dir.error();
    return nullptr;
  }
  // The lock belongs to the open file, so without O_CLOEXEC a program started from here could keep
  // it held after this process ends.
  int fd = ::open(lockPath(*dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = errnoError("instance lock", errno);
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<FlockInstance>(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      if (why) *why = errnoError("instance lock", errno);
      ::close(fd);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// True when a running copy confirmed the signal. No listener, a failed write or a late answer all
// give false.
bool SignalInstance(InstanceSignal which, const InstancePlace& place) {
  auto dir = instanceDir(place);
  if (!dir) return false;
  sockaddr_un addr{};
  if (!fillAddr(socketPath(*dir), addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char* word = which == InstanceSignal::Show ? "show\n" : "quit\n";
    // Both words are five bytes with their newline, so one length serves for either.
    if (::write(fd, word, 5) == 5) {
      pollfd p{fd, POLLIN, 0};
      char buf[4] = {};
      // The watcher serves one client at a time and may give a silent one a full second, so the
      // 2000 ms leave room for one such delay.
      ok = ::poll(&p, 1, 2000) > 0 && ::read(fd, buf, 3) == 3 && std::memcmp(buf, "ok\n", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

Result<std::unique_ptr<SignalWatcher>> WatchSignals(const Context& ctx, std::function<void()> onShow,
                                                    std::function<void()> onQuit, const InstancePlace& place) {
  HP_TRY(fs::path dir, instanceDir(place));
  fs::path path = socketPath(dir);
  sockaddr_un addr{};
  if (!fillAddr(path, addr)) return fail("signal socket path too long: " + path.string());
  // Non-blocking for the accept in the watcher's loop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoError("signal socket", errno));
  // Only the lock holder calls this, so a socket file left here belongs to a copy that died.
  ::unlink(path.c_str());
  // bind creates the socket file and fails if the path exists, which is why the old one is removed
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errnoError("signal socket", e));
  }
  ::chmod(path.c_str(), 0600);
  // From here the watcher owns the descriptor and removes the socket file when destroyed.
  return std::unique_ptr<SignalWatcher>(
      std::make_unique<SocketWatcher>(fd, path, ctx, std::move(onShow), std::move(onQuit)));
}

}  // namespace hp::platform
