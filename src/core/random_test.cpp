#include "core/random.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>

namespace hp {
namespace {

TEST(Random, TokensAreUrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = randomToken().value();
    ASSERT_EQ(t.size(), 43u);
    ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// A large request is served in several reads; every byte of it must be filled.
TEST(Random, LargeRequestIsFilledToTheEnd) {
  const std::size_t n = 4 << 20;
  Bytes b(n, 0);
  ASSERT_TRUE(fillRandom(b));
  // The last KiB, if left unfilled, would be all zero; filled, it holds most byte values.
  std::bitset<256> values;
  for (std::size_t i = n - 1024; i < n; ++i) values.set(b[i]);
  EXPECT_GT(values.count(), 200u);
  EXPECT_EQ(randomBytes(0).value().size(), 0u);
}

}  // namespace
}  // namespace hp
