/*
 * Drives the tracker with a clock moved by hand, so the 75-second window is tested without
 * waiting: streaks across pauses, order and expiry, and removal by user or session.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

namespace hp::presence {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TimePoint t = fromUnixSeconds(1'800'000'000);
  // The function reads t through this, so moving t later changes what the tracker sees; the clock
  // must outlive the tracker and stay where it is in memory.
  NowFunc fn() {
    return [this] { return t; };
  }
};

Device dev(std::int64_t session, std::int64_t user, std::string ip = "192.168.1.5") {
  Device d;
  d.SessionID = session;
  d.UserID = user;
  d.Username = "u" + std::to_string(user);
  d.Device = "Firefox on Linux";
  d.IP = std::move(ip);
  return d;
}

TEST(Tracker, StreakSurvivesShortPausesOnly) {
  struct Case {
    std::chrono::seconds pause;
    // Whether Since survives the pause: 75 s still does because the window's end is included, 80 s
    // doesn't.
    bool keepsSince;
  } cases[] = {{70s, true}, {75s, true}, {80s, false}};
  for (auto c : cases) {
    FakeClock clock;
    Tracker t(clock.fn());
    auto start = clock.t;
    t.Seen(dev(1, 1));
    clock.t += c.pause;
    t.Seen(dev(1, 1, "192.168.1.9"));
    auto active = t.Active();
    ASSERT_EQ(active.size(), 1u) << c.pause.count();
    EXPECT_EQ(active[0].Since, c.keepsSince ? start : clock.t) << c.pause.count();
    EXPECT_EQ(active[0].LastSeen, clock.t);
    EXPECT_EQ(active[0].IP, "192.168.1.9");  // the latest request's details win
  }
}

TEST(Tracker, ActiveDropsStaleAndOrdersBySinceThenSession) {
  FakeClock clock;
  Tracker t(clock.fn());
  t.Seen(dev(9, 1));
  clock.t += 10s;
  t.Seen(dev(7, 2));
  t.Seen(dev(3, 3));
  t.Seen(dev(9, 1));  // keeps its earlier streak
  auto a = t.Active();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].SessionID, 9);
  EXPECT_EQ(a[1].SessionID, 3);  // same instant as 7: smaller session first
  EXPECT_EQ(a[2].SessionID, 7);

  // All three were last seen at the same instant, so 76 s later each is one second past the
  // window.
  clock.t += 76s;
  EXPECT_TRUE(t.Active().empty());
  // A stale entry is gone for good: coming back starts a new streak.
  t.Seen(dev(9, 1));
  EXPECT_EQ(t.Active()[0].Since, clock.t);
}

TEST(Tracker, ForgetUserKeepsOnlyTheGivenSession) {
  FakeClock clock;
  Tracker t(clock.fn());
  t.Seen(dev(1, 10));
  t.Seen(dev(2, 10));
  t.Seen(dev(3, 10));
  t.Seen(dev(4, 20));
  t.ForgetUser(10, 2);
  auto a = t.Active();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].SessionID, 2);
  EXPECT_EQ(a[1].SessionID, 4);

  // No session here has id 0, so this removes session 2, which the first call spared.
  t.ForgetUser(10, 0);
  t.Forget(4);
  EXPECT_TRUE(t.Active().empty());
}

}  // namespace
}  // namespace hp::presence
