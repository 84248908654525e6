#include "core/clock.h"

#include <gtest/gtest.h>

namespace hp {
namespace {

TEST(Clock, DaysFromCivil) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t want;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {2000, 2, 29, 11016},   // a leap day of a year divisible by 400
      {2000, 3, 1, 11017},
      {2100, 3, 1, 47541},    // 2100 has no 29 February
      {2026, 12, 16, 20803},
      {1600, 1, 1, -135140},
      {0, 3, 1, -719468},     // the start of the algorithm's first era
      {-1, 12, 31, -719529},  // and the day before it, in a negative year
      {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) EXPECT_EQ(daysFromCivil(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  static_assert(daysFromCivil(1970, 1, 2) == 1);
}

TEST(Clock, DaysFromCivilCountsEveryDay) {
  // Walking day by day from a known date catches a wrong month length anywhere in 400 years.
  std::int64_t days = daysFromCivil(1900, 1, 1);
  for (std::int64_t y = 1900; y < 2300; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      const unsigned len[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      for (unsigned d = 1; d <= len[m - 1]; ++d) {
        ASSERT_EQ(daysFromCivil(y, m, d), days) << y << "-" << m << "-" << d;
        ++days;
      }
    }
  }
}

}  // namespace
}  // namespace hp
