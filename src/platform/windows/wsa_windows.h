#pragma once
// Winsock is started once, on first use, and left started for the life of the program.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace hp::platform::win {

// True when Winsock could be started.
bool ensureWinsock();

}  // namespace hp::platform::win
