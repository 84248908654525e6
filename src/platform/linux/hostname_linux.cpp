/*
 * Returns the machine's host name, or an empty string on failure.
 */
#include <unistd.h>

#include "platform/hostname.h"

namespace hp::platform {

std::string HostName() {
  char buf[256] = {};
  // The zeroed last byte is held back, so a cut-off name still ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace hp::platform
