// The whole secure address on loopback with real parts: Debian's pebble (the ACME test CA),
// pebble-challtestsrv (its DNS), the local address service publishing into that DNS, and the
// manager with a home-network address given to it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "core/files.h"
#include "core/testing/certificate.h"
#include "secure/pebble_test_util.h"
#include "secure/test_util.h"

namespace hp::secure::testing {
namespace {

class Issuance : public SecureTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/pebble") || !std::filesystem::exists("/usr/bin/pebble-challtestsrv")) {
      skip() = "Debian's pebble and pebble-challtestsrv are not installed";
      return;
    }
    ca() = std::make_unique<PebbleCA>();
    // Every authorization validated anew, so every issuance publishes a TXT value.
    if (auto why = ca()->start({{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_AUTHZREUSE", "0"}}); !why.empty()) failed() = why;
  }
  static void TearDownTestSuite() { ca().reset(); }
  void SetUp() override {
    if (!skip().empty()) GTEST_SKIP() << skip();
    ASSERT_TRUE(failed().empty()) << failed();
    SecureTest::SetUp();
    svc.emplace(ca()->management);
    clock.set(systemNow());
  }
  void TearDown() override { stop(); }

  Manager* make() {
    Options o;
    o.Store = &*st;
    o.Vault = &vault;
    o.Log = Logger(logs, Level::Debug);
    o.Service = svc->base();
    o.ACMEDirectory = ca()->directory;
    o.UserAgent = "hearthplay/test";
    o.HTTPClient = ca()->http;
    o.LocalIP = [](const Context&) -> Result<std::string> { return std::string("192.168.1.20"); };
    o.Now = clock.func();
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    managers.push_back(std::move(*m));
    return managers.back().get();
  }
  void start(Manager& m) {
    loopCtx = Context::background().withCancel();
    loop = std::thread([&m, c = loopCtx] { m.Run(c); });
  }
  void stop() {
    loopCtx.cancel();
    if (loop.joinable()) loop.join();
  }
  int count(const std::string& method, const std::string& pathEnd) {
    int n = 0;
    for (const auto& r : svc->requests())
      if (r["method"] == method && std::string(r["path"]).ends_with(pathEnd)) ++n;
    return n;
  }
  // Moves the clock to the loop's next step and waits until it has begun.
  void runOut(Manager& m) {
    std::optional<TimePoint> at;
    ASSERT_TRUE(eventually([&] { return (at = m.nextStepAt()).has_value(); }));
    clock.set(std::max(*at, clock.now()));
    ASSERT_TRUE(eventually([&] { return m.nextStepAt() != at; }));
  }

  static std::unique_ptr<PebbleCA>& ca() {
    static std::unique_ptr<PebbleCA> c;
    return c;
  }
  static std::string& skip() {
    static std::string s;
    return s;
  }
  static std::string& failed() {
    static std::string s;
    return s;
  }

  std::optional<AddressService> svc;
  std::vector<std::unique_ptr<Manager>> managers;
  Context loopCtx = Context::background();
  std::thread loop;
};

TEST_F(Issuance, RegistrationAddressCertificateAndARestartThatReusesIt) {
  auto* m = make();
  ASSERT_TRUE(m);
  start(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().State == "ready" || !m->Status().Error.empty(); }, std::chrono::seconds(180)));
  ASSERT_EQ(m->Status().State, "ready") << m->Status().Error;
  const std::string name = m->Name();
  EXPECT_TRUE(name.ends_with(".home.test"));

  auto cert = m->GetCertificate("whatever");
  ASSERT_TRUE(cert);
  EXPECT_TRUE((*cert)->leaf.validFor(name));
  EXPECT_EQ(verifyChain((*cert)->chainPEM, ca()->rootPEM), "");
  EXPECT_EQ(toJSON(m->Status())["expires"], formatJSONTime((*cert)->leaf.notAfter));
  // The TXT value was published, then cleared after the success.
  EXPECT_EQ(count("PUT", "/acme"), 1);
  EXPECT_EQ(count("DELETE", "/acme"), 1);
  EXPECT_NE(logs->text().find("msg=\"certificate ready\" name=" + name), std::string::npos);
  // Stored: the chain in plain, the keys sealed.
  EXPECT_EQ(setting(KeyCert), (*cert)->chainPEM);
  EXPECT_EQ(unseal(KeyCertKey), (*cert)->keyPEM);
  EXPECT_TRUE(unseal(KeyAccountKey).value_or("").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  stop();

  // A restart serves the stored certificate at once and orders nothing new.
  auto* again = make();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status().State, "ready");
  EXPECT_EQ(again->Name(), name);
  EXPECT_EQ((*again->GetCertificate())->chainPEM, (*cert)->chainPEM);
  start(*again);
  ASSERT_TRUE(eventually([&] { return count("PUT", "/address") == 2 && again->nextStepAt().has_value(); }));
  EXPECT_EQ(again->Status().State, "ready");
  EXPECT_EQ(count("PUT", "/acme"), 1);
}

TEST_F(Issuance, RenewsOnTimeAndA401WhilePublishingCostsTheName) {
  auto* m = make();
  ASSERT_TRUE(m);
  start(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().State == "ready" || !m->Status().Error.empty(); }, std::chrono::seconds(180)));
  ASSERT_EQ(m->Status().State, "ready") << m->Status().Error;
  const std::string name = m->Name();
  auto first = *m->GetCertificate();

  // Past two thirds of the lifetime: the next step renews.
  const auto lifetime = first->leaf.notAfter - first->leaf.notBefore;
  clock.set(first->leaf.notAfter - lifetime / 3 + std::chrono::hours(1));
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return *m->GetCertificate() != first || !m->Status().Error.empty(); }, std::chrono::seconds(180)));
  ASSERT_EQ(m->Status().Error, "");
  EXPECT_EQ(m->Name(), name);
  EXPECT_NE((*m->GetCertificate())->chainPEM, first->chainPEM);
  EXPECT_EQ(count("PUT", "/acme"), 2);
  EXPECT_EQ(count("DELETE", "/acme"), 2);

  // The service refuses the token when the next renewal publishes: the registration goes, a
  // new name is registered and certified.
  auto second = *m->GetCertificate();
  auto reg = registrationFromJSON(*parseJSON(*unseal(KeyRegistration)));
  ASSERT_TRUE(reg);
  svc->failNext("/v1/households/" + reg->ID + "/acme", 401, {{"method", "PUT"}});
  const auto lifetime2 = second->leaf.notAfter - second->leaf.notBefore;
  clock.set(second->leaf.notAfter - lifetime2 / 3 + std::chrono::hours(1));
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().Error == "the address service no longer recognises this PC"; },
                         std::chrono::seconds(180)))
      << m->Status().Error;
  EXPECT_EQ(setting(KeyRegistration), "");
  // The new name's step runs after the back-off.
  ASSERT_TRUE(eventually([&] {
    if (!m->Name().empty() && m->Name() != name) return true;
    if (auto at = m->nextStepAt(); at && m->Status().State == "error") clock.set(std::max(*at, clock.now()));
    return false;
  }, std::chrono::seconds(180))) << m->Status().State << ": " << m->Status().Error << "\n" << logs->text();
  EXPECT_EQ(verifyChain((*m->GetCertificate())->chainPEM, ca()->rootPEM), "");
  EXPECT_TRUE((*m->GetCertificate())->leaf.validFor(m->Name()));
  EXPECT_EQ(count("POST", "/v1/households"), 2);
}

}  // namespace
}  // namespace hp::secure::testing
