#pragma once
// What the detached starts (a game's program, the helper that removes the program's folder)
// share around their double fork. Private to the Linux implementations.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace hp::platform {

// `fd` moved to a descriptor at 10 or above (close-on-exec), so that it is none of the
// standard three nor the slot above them that the child is handed (fd 3); `fd` itself is
// closed. -1, errno set, when `fd` is -1 or can't be moved.
inline int highFd(int fd) {
  if (fd < 0) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fd);
  errno = err;
  return high;
}

// In a forked child: nothing blocked and every signal handled the default way, whatever this
// program blocks or ignores, so the program it becomes starts as from a fresh session.
// Async-signal-safe.
inline void defaultSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
}

}  // namespace hp::platform
