#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include "core/testing/tempdir.h"

namespace hp::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hp::testing::TempDir;

TEST(Instance, OneHolderAndWaitingForTheOldCopy) {
  TempDir d;
  InstancePlace place{d.path};
  auto first = AcquireInstance(0ms, place);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(AcquireInstance(0ms, place), nullptr);
  EXPECT_EQ(AcquireInstance(300ms, place), nullptr);  // still held after retries

  // An updated copy waits for the old one to go.
  std::thread release([&] {
    // Longer than one 200 ms retry, so the second acquire has to fail at first and then succeed;
    // its 15 s limit leaves room for a slow machine.
    std::this_thread::sleep_for(400ms);
    first.reset();
  });
  auto second = AcquireInstance(15s, place);
  release.join();
  EXPECT_NE(second, nullptr);
}

TEST(Instance, SignalsReachTheRunningCopy) {
  TempDir d;
  InstancePlace place{d.path};
  EXPECT_FALSE(SignalInstance(InstanceSignal::Show, place));  // nobody runs

  // Atomic because the callbacks run on the watcher's thread.
  std::atomic<int> shows{0}, quits{0};
  Context ctx = Context::background().withCancel();
  auto w = WatchSignals(ctx, [&] { ++shows; }, [&] { ++quits; }, place);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(SignalInstance(InstanceSignal::Show, place));
  EXPECT_TRUE(SignalInstance(InstanceSignal::Show, place));
  EXPECT_TRUE(SignalInstance(InstanceSignal::Quit, place));
  // Delivery is asynchronous, so poll for up to about a second before checking the counts.
  for (int i = 0; i < 100 && (shows < 2 || quits < 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shows.load(), 2);
  EXPECT_EQ(quits.load(), 1);

  w->reset();
  EXPECT_FALSE(SignalInstance(InstanceSignal::Show, place));  // the watcher is gone
}

}  // namespace
}  // namespace hp::platform
