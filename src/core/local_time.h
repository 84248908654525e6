#pragma once
// The PC's local time zone as the system keeps it: the calendar fields of a moment and the
// zone's offset from UTC at that moment.

#include <ctime>

namespace hp {

struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC is positive
};

LocalTime localTime(std::time_t t);

}  // namespace hp
