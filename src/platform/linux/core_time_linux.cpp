// The system side of core's local time. Built into hp_core.
#include "core/local_time.h"

namespace hp {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.offsetSeconds = out.tm.tm_gmtoff;
  return out;
}

}  // namespace hp
