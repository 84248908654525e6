#include "auth/lockout.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace hp::auth {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = fromUnixSeconds(1'800'000'000);

TEST(Lockouts, LockLengthGrowsPerFailureUpToFifteenMinutes) {
  // The lock that the n-th failure starts.
  const std::pair<int, std::chrono::seconds> table[] = {
      {5, 30s}, {6, 60s}, {7, 2min}, {8, 4min}, {9, 8min}, {10, 15min}, {11, 15min}, {40, 15min}};
  for (auto [n, lock] : table) {
    Lockouts l;
    for (int i = 1; i < n; ++i) l.failed(LockPassword, 1, "10.0.0.1", t0);
    EXPECT_EQ(l.failed(LockPassword, 1, "10.0.0.1", t0), n);
    EXPECT_TRUE(l.locked(LockPassword, 1, "10.0.0.1", t0 + lock - 1s)) << n;
    EXPECT_FALSE(l.locked(LockPassword, 1, "10.0.0.1", t0 + lock)) << n;
  }
  Lockouts few;
  for (int i = 0; i < 4; ++i) few.failed(LockPassword, 1, "10.0.0.1", t0);
  EXPECT_FALSE(few.locked(LockPassword, 1, "10.0.0.1", t0));
}

TEST(Lockouts, KindsAccountsAndAddressesAreSeparate) {
  Lockouts l;
  for (int i = 0; i < 5; ++i) l.failed(LockPIN, 7, "10.0.0.1", t0);
  EXPECT_TRUE(l.locked(LockPIN, 7, "10.0.0.1", t0));
  EXPECT_FALSE(l.locked(LockPassword, 7, "10.0.0.1", t0));
  EXPECT_FALSE(l.locked(LockPIN, 8, "10.0.0.1", t0));
  EXPECT_FALSE(l.locked(LockPIN, 7, "10.0.0.2", t0));
  l.succeeded(LockPIN, 7, "10.0.0.1");
  EXPECT_FALSE(l.locked(LockPIN, 7, "10.0.0.1", t0));
  EXPECT_EQ(l.failed(LockPIN, 7, "10.0.0.1", t0), 1) << "a success starts the address again";
}

TEST(Lockouts, AccountWindowOpensAtTheFirstFailure) {
  Lockouts l;
  // 49 failures spread over 14 minutes from different addresses: not yet.
  for (int i = 0; i < 49; ++i) l.failed(LockPassword, 1, fmt::format("10.0.{}.1", i), t0 + i * 17s);
  EXPECT_FALSE(l.locked(LockPassword, 1, "192.168.0.9", t0 + 14min));
  l.failed(LockPassword, 1, "10.9.9.9", t0 + 14min);
  EXPECT_TRUE(l.locked(LockPassword, 1, "192.168.0.9", t0 + 14min));
  // A success somewhere does not lift it; the end of the window does.
  l.succeeded(LockPassword, 1, "10.9.9.9");
  EXPECT_TRUE(l.locked(LockPassword, 1, "192.168.0.9", t0 + 15min - 1s));
  EXPECT_FALSE(l.locked(LockPassword, 1, "192.168.0.9", t0 + 15min));
  // After the window a failure starts a fresh count.
  l.failed(LockPassword, 1, "10.9.9.8", t0 + 15min);
  EXPECT_FALSE(l.locked(LockPassword, 1, "192.168.0.9", t0 + 15min));
}

TEST(Lockouts, PrunesSettledEntriesOnceTheTableIsFull) {
  Lockouts l;
  for (std::size_t i = 0; l.size() < Lockouts::PruneAbove; ++i)
    l.failed(LockPassword, static_cast<std::int64_t>(i), "10.0.0.1", t0);
  // A still-locked address survives the sweep.
  for (int i = 0; i < 9; ++i) l.failed(LockPassword, 1'000'000, "10.0.0.2", t0 + 14min);
  ASSERT_GE(l.size(), Lockouts::PruneAbove);
  l.failed(LockPassword, 2'000'000, "10.0.0.3", t0 + 15min);
  EXPECT_EQ(l.size(), 4u);  // the locked address, its account, and the new pair
  EXPECT_TRUE(l.locked(LockPassword, 1'000'000, "10.0.0.2", t0 + 15min));
}

}  // namespace
}  // namespace hp::auth
