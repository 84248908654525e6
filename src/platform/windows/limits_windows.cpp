#include "platform/limits.h"

namespace hp::platform {

// Windows sets no per-process limit on open handles and sockets that a server would meet
// (the kernel's is in the millions).
std::size_t OpenHandleLimit() { return 0; }

}  // namespace hp::platform
