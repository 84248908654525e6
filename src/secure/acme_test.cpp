#include "secure/acme.h"

#include <gtest/gtest.h>

namespace hp::secure {
namespace {

TEST(Keys, PEMRoundTrip) {
  auto key = generateKey();
  ASSERT_TRUE(key) << key.error().message();
  auto pem = encodeKeyPEM(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto back = parseKeyPEM(*pem);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*encodeKeyPEM(*back), *pem);
}

}  // namespace
}  // namespace hp::secure
