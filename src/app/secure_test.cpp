// The secure address in the application: when the manager exists, the HTTPS listener's
// fallback, the secure URL, and giving the name back for the uninstaller.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "core/testing/tempdir.h"
#include "keystore/keystore.h"
#include "platform/env.h"
#include "platform/tcp.h"
#include "secure/service_client.h"
#include "secure/test_util.h"

namespace hp::app {
namespace {

namespace fs = std::filesystem;
using hp::testing::TempDir;

Config secureConfig(const fs::path& dir, std::string addr, std::shared_ptr<MemorySink> logs) {
  Config c;
  c.Addr = std::move(addr);
  c.DataDir = (dir / "data").string();
  c.Name = "test";
  c.Log = Logger(std::move(logs), Level::Debug);
  return c;
}

bool logged(const MemorySink& logs, std::string_view line) { return logs.text().find(line) != std::string::npos; }

// A manager that got as far as a certificate would otherwise ask the public CA: on a machine
// with a private address of its own the first step gets there. Tests talk to loopback only.
class LoopbackCA : public ::testing::Environment {
 public:
  void SetUp() override { platform::SetEnvVar(EnvACMEDirectory, "https://127.0.0.1:9/directory"); }
  void TearDown() override { platform::SetEnvVar(EnvACMEDirectory, std::nullopt); }
};
const auto* const loopbackCA = ::testing::AddGlobalTestEnvironment(new LoopbackCA);

TEST(AppSecure, OnlyWhenListeningOnEveryInterfaceAndNotOff) {
  secure::testing::AddressService svc;
  struct Case {
    std::string addr, service;
    bool manager;
  } cases[] = {
      {"127.0.0.1:0", svc.base(), false},  // bound to one address
      {":0", "off", false},
      {":0", svc.base(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.service);
    TempDir dir;
    auto logs = std::make_shared<MemorySink>();
    auto cfg = secureConfig(dir.path, c.addr, logs);
    cfg.SecureService = c.service;
    cfg.HTTPSAddrs = {"127.0.0.1:0"};
    auto a = App::Start(cfg);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->Secure() != nullptr, c.manager);
    EXPECT_EQ((*a)->httpsPort() != 0, c.manager);
    EXPECT_EQ((*a)->SecureURL(), "");  // no name yet in any case
    EXPECT_EQ(logged(*logs, "msg=\"HTTPS listening\""), c.manager);
    ASSERT_TRUE((*a)->Shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  }
}

TEST(AppSecure, HTTPSFallsBackToTheNextAddress) {
  secure::testing::AddressService svc;
  auto taken1 = platform::ListeningSocket::Listen("127.0.0.1:0");
  auto taken2 = platform::ListeningSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken1 && taken2);
  const std::string addr1 = "127.0.0.1:" + std::to_string(taken1->port());
  const std::string addr2 = "127.0.0.1:" + std::to_string(taken2->port());

  TempDir dir;
  auto logs = std::make_shared<MemorySink>();
  auto cfg = secureConfig(dir.path, ":0", logs);
  cfg.SecureService = svc.base();
  cfg.HTTPSAddrs = {addr1, "127.0.0.1:0"};
  auto a = App::Start(cfg);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE((*a)->httpsPort(), 0);
  EXPECT_TRUE(logged(*logs, "msg=\"HTTPS port not available\" addr=" + addr1));
  ASSERT_TRUE((*a)->Shutdown(Context::background().withTimeout(std::chrono::seconds(10))));

  // Both taken: two notes, one warning, and the program runs on HTTP only.
  TempDir dir2;
  auto logs2 = std::make_shared<MemorySink>();
  auto cfg2 = secureConfig(dir2.path, ":0", logs2);
  cfg2.SecureService = svc.base();
  cfg2.HTTPSAddrs = {addr1, addr2};
  auto b = App::Start(cfg2);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->httpsPort(), 0);
  EXPECT_EQ((*b)->SecureURL(), "");
  const auto text = logs2->text();
  EXPECT_NE(text.find("msg=\"HTTPS port not available\" addr=" + addr1), std::string::npos);
  EXPECT_NE(text.find("msg=\"HTTPS port not available\" addr=" + addr2), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=\"no port for HTTPS; the secure address won't work\""), std::string::npos);
  ASSERT_TRUE((*b)->Shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
}

TEST(AppSecure, ReleaseSecureAddress) {
  secure::testing::AddressService svc;
  platform::SetEnvVar(EnvAddressService, svc.base());
  const Context ctx = Context::background();

  // A data folder without a database: nothing to do, nothing sent.
  TempDir empty;
  EXPECT_TRUE(ReleaseSecureAddress(ctx, empty.path.string(), Logger()));
  EXPECT_TRUE(ReleaseSecureAddress(ctx, (empty.path / "missing").string(), Logger()));
  EXPECT_EQ(svc.requests().size(), 0u);

  // A registered PC gives its name back.
  TempDir dir;
  const std::string data = (dir.path / "data").string();
  {
    auto logs = std::make_shared<MemorySink>();
    auto cfg = secureConfig(dir.path, "127.0.0.1:0", logs);
    auto a = App::Start(cfg);  // makes the key and the database
    ASSERT_TRUE(a) << a.error().message();
    secure::serviceClient direct(svc.base(), secure::HTTPClient{}, "t");
    auto reg = direct.register_(ctx);
    ASSERT_TRUE(reg);
    auto sealed = (*a)->Vault().Seal(secure::KeyRegistration, secure::toJSON(*reg).dump());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE((*a)->Store().SetSetting(ctx, secure::KeyRegistration, base64Encode(*sealed)));
    ASSERT_TRUE((*a)->Shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  }
  auto r = ReleaseSecureAddress(ctx, data, Logger());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(svc.requests().back()["method"], "DELETE");
  platform::SetEnvVar(EnvAddressService, std::nullopt);
}

}  // namespace
}  // namespace hp::app
