// The system side of core's random numbers on Windows: the system's preferred generator.
#include "platform/windows/win.h"

#include <bcrypt.h>

#include "core/random.h"

namespace hp {

Result<void> fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return failf("random: BCryptGenRandom failed (0x{:08x})", static_cast<unsigned long>(st));
    done += chunk;
  }
  return ok();
}

}  // namespace hp
