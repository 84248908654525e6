#pragma once
// The computer's own network name.

#include <string>

namespace hp::platform {

// The host name as the operating system reports it; empty when it cannot be read.
std::string HostName();

}  // namespace hp::platform
