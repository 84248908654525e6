// The HTTP client trusts Windows' own root store: a public server's certificate is checked
// against the roots Windows keeps, as curl carries no bundle of its own there.
#include "platform/windows/testing/user_root.h"  // before OpenSSL's headers

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "library/https_test_server.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/windows/win.h"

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

// OpenSSL reads no configuration file in this program: where it would look may be a folder
// any user of the PC can make, and a file there could load a library of theirs. Named
// through OPENSSL_CONF, a file that would leave only the provider with no algorithms
// changes nothing. (In a child: OpenSSL reads its configuration once per process.)
TEST(WindowsHTTP, ReadsNoOpenSSLConfiguration) {
  library::testing::HttpsServer server;
  server.answer("/hello", {200, "text/plain", "hi", {}});
  hp::testing::TempDir tmp;
  ASSERT_TRUE(writeFileAtomic(tmp.path / "roots.pem", server.rootPEM()));
  ASSERT_TRUE(writeFileAtomic(tmp.path / "openssl.cnf",
                              "openssl_conf = conf\n[conf]\nproviders = provs\n[provs]\nnull = null_sect\n"
                              "[null_sect]\nactivate = 1\n"));
  ProcessOptions o;
  o.program = win::pathText(RunningProgram().parent_path() / L"hp_win_child.exe");
  o.args = {"https", server.base() + "/hello", win::pathText(tmp.path / "roots.pem")};
  o.env = {{"OPENSSL_CONF", win::pathText(tmp.path / "openssl.cnf")}};
  o.stdoutMode = Output::Capture;
  auto p = Process::start(Context::background(), std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  const auto st = p->wait();
  EXPECT_EQ(p->stdoutText(), "status 200\n");
  EXPECT_TRUE(st.success()) << st.text();
}

}  // namespace
}  // namespace hp::platform
