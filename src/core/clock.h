#pragma once
// Services take a `NowFunc` so tests can move time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace hp {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

inline TimePoint systemNow() { return std::chrono::system_clock::now(); }
inline NowFunc systemClock() { return &systemNow; }

inline std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline TimePoint fromUnixSeconds(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (month 1-12, day 1-31),
// without the C library's time zone machinery. Negative before 1970.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace hp
