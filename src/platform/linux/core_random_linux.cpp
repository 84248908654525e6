// The system side of core's random numbers: the kernel's generator. Built into hp_core.
#include <sys/random.h>

#include <cerrno>

#include "core/random.h"

namespace hp {

Result<void> fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Requests above 256 bytes may return short even from the urandom pool; loop on them.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("random", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace hp
