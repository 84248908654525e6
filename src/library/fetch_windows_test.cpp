// Pictures and store pages come from public servers: on Windows their certificates are
// checked against the roots Windows keeps.
#include "platform/windows/testing/user_root.h"  // before OpenSSL's headers

#include <gtest/gtest.h>

#include "library/fetch.h"
#include "library/https_test_server.h"

namespace hp::library {
namespace {

TEST(WindowsFetch, TrustsTheRootsInTheUserStore) {
  if (!platform::testing::runningUnderWine())
    GTEST_SKIP() << "Windows asks the person at the PC before a program adds a root; this runs under Wine only";
  testing::HttpsServer server;
  server.answer("/cover.png", {200, "image/png", "png", {}});
  const HttpOptions systemRoots;  // no roots of its own
  auto get = [&] { return httpGet(Context::background(), systemRoots, server.base() + "/cover.png", 100); };

  ASSERT_FALSE(get()) << "the test root was trusted before it was in the store";
  platform::testing::UserRoot root(server.rootPEM());
  ASSERT_TRUE(root.ok()) << root.error();
  auto with = get();
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->body, "png");
  ASSERT_TRUE(root.remove());
  auto after = get();
  ASSERT_FALSE(after) << "the root was still trusted after it left the store";
  EXPECT_NE(after.error().message().find("certificate"), std::string::npos) << after.error().message();
}

}  // namespace
}  // namespace hp::library
