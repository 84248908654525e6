#pragma once
// Questions to the system's name resolver that the network libraries do not answer.

#include <string>

namespace hp::platform {

// True only when the resolver says the name does not exist; false when it resolves or when
// the resolver could not answer now (no network, a time-out), which callers treat as
// "try again later".
bool HostNameDoesNotExist(const std::string& host);

}  // namespace hp::platform
