// The manager's settings, states and loop against the local address service, on a clock the
// test moves. The certificate authority here is an address nobody answers on, so every step
// that gets as far as the certificate fails there; the issuance itself is exercised with
// pebble in issuance_test.cpp.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/testing/certificate.h"
#include "secure/service_client.h"
#include "secure/test_util.h"

namespace hp::secure::testing {
namespace {

class ManagerTest : public SecureTest {
 protected:
  Options options() {
    Options o;
    o.Store = &*st;
    o.Vault = &vault;
    o.Log = Logger(logs, Level::Debug);
    o.Service = svc.base();
    o.ACMEDirectory = "http://127.0.0.1:9/directory";
    o.UserAgent = "hearthplay/test";
    o.LocalIP = [this](const Context&) -> Result<std::string> {
      std::lock_guard lk(mu);
      if (!ipErr.empty()) return fail(ipErr);
      return ip;
    };
    o.Now = clock.func();
    return o;
  }
  // Kept by the fixture, so the loop has ended before any manager goes.
  Manager* make(Options o) {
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
  void TearDown() override {
    loopCtx.cancel();
    if (loop.joinable()) loop.join();
  }
  // Requests to the service with this method and path ending.
  int count(const std::string& method, const std::string& pathEnd) {
    int n = 0;
    for (const auto& r : svc.requests())
      if (r["method"] == method && std::string(r["path"]).ends_with(pathEnd)) ++n;
    return n;
  }
  // Waits until the loop pauses, and returns how long it will wait from now.
  std::chrono::nanoseconds nextWait(Manager& m) {
    std::optional<TimePoint> at;
    EXPECT_TRUE(eventually([&] { return (at = m.nextStepAt()).has_value(); }));
    return at ? *at - clock.now() : std::chrono::nanoseconds(-1);
  }
  // Lets the loop's pause run out and waits until it has started the next step.
  void runOut(Manager& m) {
    std::optional<TimePoint> at;
    ASSERT_TRUE(eventually([&] { return (at = m.nextStepAt()).has_value(); }));
    clock.set(*at);
    ASSERT_TRUE(eventually([&] { return m.nextStepAt() != at; }));
  }

  AddressService svc;
  std::vector<std::unique_ptr<Manager>> managers;
  std::mutex mu;
  std::string ip = "192.168.1.20";
  std::string ipErr;
  Context loopCtx = Context::background();
  std::thread loop;
};

TEST_F(ManagerTest, RegistersOnceAndSendsTheAddressWhenItChanges) {
  auto m = make(options());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status().State, "starting");
  start(*m);
  // The step gets as far as the certificate.
  ASSERT_TRUE(eventually([&] { return m->Status().State == "error"; }));
  auto s = m->Status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Name.ends_with(".home.test"));
  EXPECT_EQ(toJSON(s)["expires"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(m->Name(), "");  // no certificate yet

  // Stored sealed under its own key as the label, in standard Base64.
  auto stored = unseal(KeyRegistration);
  ASSERT_TRUE(stored) << setting(KeyRegistration);
  EXPECT_EQ((*parseJSON(*stored))["name"], s.Name);
  EXPECT_EQ(setting(KeyRegistration).find(s.Name), std::string::npos);
  EXPECT_TRUE(logs->text().find("msg=\"secure address registered\"") != std::string::npos);

  // The same address is not sent again; a new one is.
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return m->nextStepAt().has_value(); }));
  EXPECT_EQ(count("POST", "/v1/households"), 1);
  EXPECT_EQ(count("PUT", "/address"), 1);
  {
    std::lock_guard lk(mu);
    ip = "10.0.0.7";
  }
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return count("PUT", "/address") == 2; }));
  EXPECT_EQ(svc.requests().back()["body"], R"({"ip":"10.0.0.7"})");
}

TEST_F(ManagerTest, ForgetsTheRegistrationOnA401AndRegistersAnew) {
  auto m = make(options());
  start(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().State == "error"; }));
  const std::string first = m->Status().Name;
  auto reg = registrationFromJSON(*parseJSON(*unseal(KeyRegistration)));
  ASSERT_TRUE(reg);
  svc.forget(reg->ID);
  {
    std::lock_guard lk(mu);
    ip = "10.0.0.8";  // so the next step calls the service with the old token
  }
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().Error == "the address service no longer recognises this PC"; }));
  EXPECT_EQ(setting(KeyRegistration), "");
  EXPECT_EQ(m->Status().Name, "");
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return !m->Status().Name.empty(); }));
  EXPECT_NE(m->Status().Name, first);
  EXPECT_EQ(count("POST", "/v1/households"), 2);
}

TEST_F(ManagerTest, BacksOffAndHonoursRetryAfter) {
  auto m = make(options());
  svc.failNext("/v1/households", 503, {{"error", "down for maintenance"}}, 8);
  start(*m);
  using std::chrono::minutes;
  const minutes waits[] = {minutes(1), minutes(2), minutes(4), minutes(8), minutes(16), minutes(32), minutes(60), minutes(60)};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(nextWait(*m), waits[i]);
    EXPECT_EQ(m->Status().State, "error");
    EXPECT_EQ(m->Status().Error, "address service: down for maintenance");
    // Then the service asks for longer than the back-off: a day at most.
    if (i + 1 == std::size(waits)) svc.failNext("/v1/households", 429, {{"retryAfter", "90000"}});
    runOut(*m);
  }
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/households") == 9; }));
  EXPECT_EQ(nextWait(*m), std::chrono::hours(24));
  // For less than the back-off: the back-off.
  svc.failNext("/v1/households", 429, {{"retryAfter", "5"}});
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/households") == 10; }));
  EXPECT_EQ(nextWait(*m), minutes(60));
  // A step that gets further resets nothing until it succeeds; the home-network failure shows.
  {
    std::lock_guard lk(mu);
    ipErr = "8.8.8.8 isn't a home network address";
  }
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return m->Status().Error.ends_with("isn't a home network address"); }));
  EXPECT_EQ(m->Status().Error, "couldn't find this PC's home network address: 8.8.8.8 isn't a home network address");
  EXPECT_EQ(count("PUT", "/address"), 0);
}

TEST_F(ManagerTest, SwitchingOffWhileAStepRunsLeavesOff) {
  std::mutex gate;
  std::condition_variable cv;
  bool inside = false, release = false;
  auto o = options();
  o.LocalIP = [&](const Context&) -> Result<std::string> {
    std::unique_lock lk(gate);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return fail("no network");
  };
  auto m = make(o);
  start(*m);
  {
    std::unique_lock lk(gate);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return inside; }));
  }
  ASSERT_TRUE(m->SetEnabled(ctx, false));
  EXPECT_EQ(setting(KeyEnabled), "0");
  {
    std::lock_guard lk(gate);
    release = true;
  }
  cv.notify_all();
  // The step has failed and the loop waits again: the state stayed "off", with no error.
  ASSERT_TRUE(eventually([&] { return m->nextStepAt().has_value(); }));
  EXPECT_EQ(toJSON(m->Status()), (Json{{"enabled", false}, {"state", "off"}, {"name", m->Status().Name},
                                       {"expires", "0001-01-01T00:00:00Z"}}));
  // Off, a woken loop does nothing at all.
  const auto before = svc.requests().size();
  runOut(*m);
  ASSERT_TRUE(eventually([&] { return m->nextStepAt().has_value(); }));
  EXPECT_EQ(svc.requests().size(), before);

  // A restart keeps it off; switching on starts again.
  auto again = make(options());
  EXPECT_EQ(again->Status().State, "off");
  EXPECT_FALSE(again->Status().Enabled);
  ASSERT_TRUE(again->SetEnabled(ctx, true));
  EXPECT_EQ(again->Status().State, "starting");
  EXPECT_EQ(setting(KeyEnabled), "1");
}

TEST_F(ManagerTest, AStoredCertificateIsServedAfterARestart) {
  const std::string name = "pc-1.home.test";
  seal(KeyRegistration, toJSON(Registration{"id1", "tok1", name}).dump());
  auto [chain, pkcs8] = hp::testing::makeCertificate(name);
  // Stored keys are SEC 1 "EC PRIVATE KEY" blocks.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pkcs8.data(), static_cast<int>(pkcs8.size())), BIO_free);
  auto key = encodeKeyPEM(PrivateKey::adopt(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr)));
  ASSERT_TRUE(key);
  ASSERT_TRUE(st->SetSetting(ctx, KeyCert, chain));
  seal(KeyCertKey, *key);
  clock.set(systemNow());  // the certificate is valid for an hour either side of now

  auto m = make(options());
  ASSERT_TRUE(m);
  auto s = m->Status();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Name, name);
  EXPECT_GT(s.Expires, TimePoint{});
  EXPECT_EQ(m->Name(), name);
  auto c = m->GetCertificate("anything.example");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->chainPEM, chain);
  EXPECT_TRUE((*c)->leaf.validFor("PC-1.home.test."));
  EXPECT_FALSE((*c)->leaf.validFor("pc-2.home.test"));

  // Off: no name, but the certificate is still served.
  ASSERT_TRUE(m->SetEnabled(ctx, false));
  EXPECT_EQ(m->Name(), "");
  EXPECT_TRUE(m->GetCertificate());
  ASSERT_TRUE(m->SetEnabled(ctx, true));
  EXPECT_EQ(m->Status().State, "ready");

  // Expired, or damaged in storage: not ready.
  clock.set(s.Expires + 1s);
  EXPECT_EQ(m->Name(), "");
  ASSERT_TRUE(st->SetSetting(ctx, KeyCert, "not a certificate"));
  auto damaged = make(options());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->Status().State, "starting");
  EXPECT_FALSE(damaged->GetCertificate());
  EXPECT_EQ(damaged->GetCertificate().error().message(), "no certificate yet");
  EXPECT_TRUE(logs->text().find("saved certificate couldn't be loaded; getting a new one") != std::string::npos);
}

TEST_F(ManagerTest, NewFailsOnAnUnreadableRegistration) {
  ASSERT_TRUE(st->SetSetting(ctx, KeyRegistration, "bm90IHNlYWxlZA=="));  // Base64, not sealed
  auto m = Manager::New(options());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(vault::ErrDecrypt)) << m.error().message();
  ASSERT_TRUE(st->SetSetting(ctx, KeyRegistration, "%%%"));
  EXPECT_FALSE(Manager::New(options()));
  // An empty value means none.
  ASSERT_TRUE(st->SetSetting(ctx, KeyRegistration, ""));
  EXPECT_TRUE(Manager::New(options()));
}

TEST_F(ManagerTest, ReleaseGivesTheNameBack) {
  // Without a registration nothing is sent.
  auto m = make(options());
  ASSERT_TRUE(m->Release(ctx));
  EXPECT_EQ(svc.requests().size(), 0u);

  serviceClient direct(svc.base(), HTTPClient{}, "t");
  auto reg = direct.register_(ctx);
  ASSERT_TRUE(reg);
  seal(KeyRegistration, toJSON(*reg).dump());
  auto withReg = make(options());
  ASSERT_TRUE(withReg->Release(ctx));
  EXPECT_EQ(svc.requests().back()["method"], "DELETE");
  EXPECT_EQ(svc.requests().back()["path"], "/v1/households/" + reg->ID);
  // Released already (401): still success; the local settings are left alone.
  ASSERT_TRUE(withReg->Release(ctx));
  EXPECT_TRUE(unseal(KeyRegistration));
  svc.failNext("/v1/households/" + reg->ID, 500, {{"error", "try later"}});
  auto failed = withReg->Release(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "address service: try later");
}

}  // namespace
}  // namespace hp::secure::testing
