// Signals are turned into bytes on a pipe by an async-signal-safe handler; a thread reads
// the pipe and calls back outside signal context, where taking locks is allowed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/termination.h"

namespace hp::platform {
namespace {

std::atomic<int> gWriteFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

class PipeWatch : public TerminationWatch {
 public:
  PipeWatch(int r, int w, std::function<void()> cb) : r_(r), w_(w) {
    gWriteFd.store(w_);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGHUP, &sa, &oldHup_);
    thread_ = std::thread([this, cb = std::move(cb)] {
      for (;;) {
        pollfd p{r_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        char buf[16];
        ssize_t n = ::read(r_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == 0) return;  // our own stop byte
        }
        cb();
      }
    });
  }
  ~PipeWatch() override {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    gWriteFd.store(-1);
    char stop = 0;
    (void)!::write(w_, &stop, 1);
    thread_.join();
    ::close(r_);
    ::close(w_);
  }

 private:
  int r_, w_;
  struct sigaction oldInt_ {}, oldTerm_{}, oldHup_{};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TerminationWatch> WatchTermination(std::function<void()> onRequest) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The reader blocks in poll; only the writer end must never block a signal handler.
  int fl = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, fl & ~O_NONBLOCK);
  return std::make_unique<PipeWatch>(fds[0], fds[1], std::move(onRequest));
}

}  // namespace hp::platform
