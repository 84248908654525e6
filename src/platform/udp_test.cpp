#include <thread>

#include <gtest/gtest.h>

#include "platform/udp.h"

namespace hp::platform {
namespace {

TEST(LoopbackUDP, DeliversDatagramsAndWakesOnShutdown) {
  auto rx = LoopbackUDP::open(4 << 20);
  auto tx = LoopbackUDP::open(0);
  ASSERT_TRUE(rx && tx);
  ASSERT_GT((*rx)->port(), 0);

  std::vector<std::uint8_t> big(2000, 0xAB), small{1, 2, 3};
  ASSERT_TRUE((*tx)->sendTo((*rx)->port(), small));
  ASSERT_TRUE((*tx)->sendTo((*rx)->port(), big));
  std::uint8_t buf[1600];
  auto n = (*rx)->receive(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  n = (*rx)->receive(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2000u);  // reported in full, so the caller can tell it was cut

  // A receive blocked on another thread returns once the socket is shut down.
  Result<std::size_t> blocked = 0;
  std::thread t([&] { blocked = (*rx)->receive(buf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*rx)->shutdown();
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), ErrSocketClosed));
}

}  // namespace
}  // namespace hp::platform
