/*
 * Reports the soft limit on open descriptors, with 0 for unlimited or unknown.
 */
#include <sys/resource.h>

#include "platform/limits.h"

namespace hp::platform {

std::size_t OpenHandleLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(r.rlim_cur);
}

}  // namespace hp::platform
