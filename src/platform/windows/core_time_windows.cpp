// The system side of core's local time on Windows, whose calendar record has no offset field:
// the offset is the local fields read back as if they were UTC, less the moment itself.
#include "core/local_time.h"

namespace hp {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  if (localtime_s(&out.tm, &t) != 0) {
    gmtime_s(&out.tm, &t);
    return out;
  }
  std::tm copy = out.tm;
  out.offsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
  return out;
}

}  // namespace hp
