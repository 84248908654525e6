#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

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

Result<Bytes> randomBytes(std::size_t n) {
  Bytes b(n);
  HP_CHECK(fillRandom(b));
  return b;
}

Result<std::string> randomToken(std::size_t n) {
  HP_TRY(auto b, randomBytes(n));
  return base64Encode(b, Base64::RawUrl);
}

}  // namespace hp
