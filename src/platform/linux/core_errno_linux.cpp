// The system side of core's C-library error texts (GNU strerror_r). Built into hp_core.
#include <cstring>

#include "core/error.h"

namespace hp {

Error errnoError(std::string_view prefix, int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(prefix) + ": " + s);
}

}  // namespace hp
