/*
 * Requests Winsock 2.2 on demand.
 */
#include "platform/windows/wsa_windows.h"

namespace hp::platform::win {

bool ensureWinsock() {
  // Concurrent first callers wait here; a failed start is remembered, not retried.
  static const bool started = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started;
}

}  // namespace hp::platform::win
