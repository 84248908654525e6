#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hp {
namespace {

using namespace std::chrono_literals;

const Error ErrReason = Error::fixed("shutting down");

TEST(Context, CancelReachesDescendantsOnly) {
  auto root = Context::background().withCancel();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  auto sibling = root.withCancel();
  auto nephew = sibling.withCancel();

  child.cancel(ErrReason);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), ErrReason));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(nephew.done());

  root.cancel();
  EXPECT_TRUE(is(nephew.err(), ErrCanceled));
  // The first reason stays.
  EXPECT_TRUE(is(child.err(), ErrReason));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = Context::background().withCancel();
  parent.cancel(ErrReason);
  auto child = parent.withTimeout(1h).withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrReason));
}

TEST(Context, BackgroundIsNeverCancelled) {
  auto bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.withCancel().done());
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  auto parent = Context::background().withTimeout(20ms);
  auto child = parent.withTimeout(1h);
  // A child never outlives its parent's deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.wait();
  parent.wait();  // on a slow machine the child can see the passed deadline before the timer does
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(parent.err(), ErrDeadlineExceeded));

  auto past = Context::background().withDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(is(past.err(), ErrDeadlineExceeded));
}

TEST(Context, FinishedContextsLeaveNoDeadlineBehind) {
  auto app = Context::background().withCancel();
  const auto before = detail::pendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto request = app.withTimeout(1h);  // dropped when done, like a finished request
  }
  for (int i = 0; i < 1000; ++i) app.withTimeout(1h).cancel();
  EXPECT_EQ(detail::pendingDeadlines(), before);
}

TEST(Context, SleepWakesOnCancel) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] { ctx.cancel(); });
  EXPECT_FALSE(ctx.sleep(1h));
  EXPECT_FALSE(ctx.sleep(Context::Clock::duration::max()));
  t.join();
  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, OnCancelRunsOnceAndCanBeRemoved) {
  auto ctx = Context::background().withCancel();
  std::atomic<int> runs{0}, removedRuns{0};
  ctx.onCancel([&] { ++runs; });
  auto id = ctx.onCancel([&] { ++removedRuns; });
  EXPECT_TRUE(ctx.removeOnCancel(id));
  {
    CancelHook hook(ctx, [&] { ++removedRuns; });
  }

  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { ctx.cancel(); });
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removedRuns, 0);

  // Registered after the end: runs at once, on this thread.
  bool late = false;
  ctx.onCancel([&] { late = true; });
  EXPECT_TRUE(late);
}

// Children made while the parent is being cancelled on another thread must all end up
// cancelled: none may slip in between the check and the cancellation.
TEST(Context, ChildrenRacingCancelAllEnd) {
  for (int round = 0; round < 20; ++round) {
    auto parent = Context::background().withCancel();
    std::vector<Context> made[2];
    std::atomic<bool> go{false};
    std::vector<std::thread> makers;
    for (auto& list : made)
      makers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) list.push_back(parent.withCancel());
      });
    go = true;
    parent.cancel();
    for (auto& t : makers) t.join();
    for (auto& list : made)
      for (auto& c : list) ASSERT_TRUE(c.done());
  }
}

}  // namespace
}  // namespace hp
