// The system side of core's log on Windows: lines written to a C runtime descriptor (the
// standard error, or a log file opened by platform/files.h).
#include <io.h>

#include <algorithm>

#include "platform/core_log.h"

namespace hp::logfd {

std::size_t writeSome(int fd, std::string_view data) {
  // _write takes an unsigned count.
  const int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 20)));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close(int fd) { ::_close(fd); }

}  // namespace hp::logfd
