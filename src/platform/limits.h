#pragma once
// How much of the operating system's shared resources this process may hold.

#include <cstddef>

namespace hp::platform {

// How many files, sockets and pipes the process may have open at once; 0 when the system sets
// no such limit.
std::size_t OpenHandleLimit();

}  // namespace hp::platform
