// The system side of core's C-library error texts on Windows. Built into hp_core.
#include <cstring>

#include "core/error.h"

namespace hp {

Error errnoError(std::string_view prefix, int errnum) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, errnum) != 0) return Error(fmt::format("{}: error {}", prefix, errnum));
  return Error(std::string(prefix) + ": " + buf);
}

}  // namespace hp
