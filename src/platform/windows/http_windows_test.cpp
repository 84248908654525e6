// The HTTP client trusts Windows' own root store: a public server's certificate is checked
// against the roots Windows keeps, as curl carries no bundle of its own there.
#include "platform/windows/testing/user_root.h"  // before OpenSSL's headers

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/https_test_server.h"
#include "platform/http.h"

namespace hp::platform {
namespace {

using ::testing::HasSubstr;

TEST(WindowsHTTP, TrustsTheRootsInTheUserStore) {
  if (!testing::runningUnderWine())
    GTEST_SKIP() << "Windows asks the person at the PC before a program adds a root; this runs under Wine only";
  library::testing::HttpsServer server;
  server.answer("/hello", {200, "text/plain", "hi", {}});
  const HTTPClient noExtraRoots;
  auto get = [&] {
    HTTPRequest req;
    req.url = server.base() + "/hello";
    return httpDo(Context::background(), noExtraRoots, "hearthplay-test", req);
  };

  auto before = get();
  ASSERT_FALSE(before) << "the test root was trusted before it was in the store";
  EXPECT_THAT(before.error().message(), HasSubstr("certificate"));

  testing::UserRoot root(server.rootPEM());
  ASSERT_TRUE(root.ok()) << root.error();
  auto with = get();
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->status, 200);
  EXPECT_EQ(with->body, "hi");

  ASSERT_TRUE(root.remove());
  auto after = get();
  ASSERT_FALSE(after) << "the root was still trusted after it left the store";
  EXPECT_THAT(after.error().message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace hp::platform
