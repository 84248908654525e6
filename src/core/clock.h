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

}  // namespace hp
