// The system side of core's log: writing lines to a file descriptor. Built into hp_core,
// which everything stands on; the rest of the operating-system code is in hp_platform.
#include <unistd.h>

#include <cerrno>

#include "platform/core_log.h"

namespace hp::logfd {

std::size_t writeSome(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void close(int fd) { ::close(fd); }

}  // namespace hp::logfd
