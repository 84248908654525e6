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
#include "secure/test_util.h"

namespace hp::secure::testing {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// pebble and its DNS for the whole suite.
struct TestCA {
  hp::testing::TempDir dir{"hp-pebble-"};
  Context ctx = Context::background().withCancel();
  std::optional<platform::Process> dns, pebble;
  std::string directory, management, rootPEM;
  HTTPClient http;

  ~TestCA() {
    pebble.reset();
    dns.reset();
    ctx.cancel();
  }
  bool up(const std::string& url) {
    return eventually([&] {
      HTTPRequest req;
      req.url = url;
      auto r = httpDo(ctx, http, "hp-test", req);
      return (r && r->status > 0) || !pebble->running() || !dns->running();
    }) && pebble->running() && dns->running();
  }
  std::string start() {
    auto [cert, key] = hp::testing::makeCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
    if (!writeFileAtomic(dir.path / "cert.pem", cert) || !writeFileAtomic(dir.path / "key.pem", key))
      return "cannot write pebble's files";
    http.extraRootsFile = dir.path / "cert.pem";
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int dnsPort = freePort(), mgmtPort = freePort(), acmePort = freePort(), acmeMgmt = freePort();
      Json cfg = {{"pebble",
                   {{"listenAddress", fmt::format("127.0.0.1:{}", acmePort)},
                    {"managementListenAddress", fmt::format("127.0.0.1:{}", acmeMgmt)},
                    {"certificate", (dir.path / "cert.pem").string()},
                    {"privateKey", (dir.path / "key.pem").string()},
                    {"httpPort", freePort()},
                    {"tlsPort", freePort()},
                    {"ocspResponderURL", ""},
                    {"externalAccountBindingRequired", false}}}};
      if (!writeFileAtomic(dir.path / "pebble.json", cfg.dump())) return "cannot write pebble's configuration";
      platform::ProcessOptions d;
      d.program = "/usr/bin/pebble-challtestsrv";
      d.args = {"-dns01", fmt::format("127.0.0.1:{}", dnsPort), "-management", fmt::format("127.0.0.1:{}", mgmtPort),
                "-http01", "", "-https01", "", "-tlsalpn01", ""};
      d.stdoutMode = d.stderrMode = platform::Output::Tail;
      auto dp = platform::Process::start(ctx, d);
      if (!dp) return dp.error().message();
      dns.emplace(std::move(*dp));
      platform::ProcessOptions p;
      p.program = "/usr/bin/pebble";
      p.args = {"-config", (dir.path / "pebble.json").string(), "-dnsserver", fmt::format("127.0.0.1:{}", dnsPort)};
      // Every authorization validated anew, so every issuance publishes a TXT value.
      p.env = {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_AUTHZREUSE", "0"}};
      p.stdoutMode = p.stderrMode = platform::Output::Tail;
      auto pp = platform::Process::start(ctx, p);
      if (!pp) return pp.error().message();
      pebble.emplace(std::move(*pp));
      directory = fmt::format("https://127.0.0.1:{}/dir", acmePort);
      management = fmt::format("http://127.0.0.1:{}", mgmtPort);
      if (up(directory) && up(management + "/")) {
        HTTPRequest req;
        req.url = fmt::format("https://127.0.0.1:{}/roots/0", acmeMgmt);
        auto root = httpDo(ctx, http, "hp-test", req);
        if (!root || root->status != 200) return "pebble gave no root";
        rootPEM = root->body;
        return {};
      }
      pebble.reset();
      dns.reset();
    }
    return "pebble did not come up";
  }
};

// Whether the chain (leaf first, then intermediates) leads to `rootPEM`; empty when it does.
std::string verify(const std::string& chainPEM, const std::string& rootPEM) {
  auto ders = splitChainPEM(chainPEM);
  if (!ders) return ders.error().message();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> rb(BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size())),
                                               BIO_free);
  X509* root = PEM_read_bio_X509(rb.get(), nullptr, nullptr, nullptr);
  if (!root) return "the root does not parse";
  X509_STORE_add_cert(store.get(), root);
  X509_free(root);
  auto parse = [](const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509* leaf = parse(ders->front());
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < ders->size(); ++i) sk_X509_push(rest, parse((*ders)[i]));
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  X509_STORE_CTX_init(v, store.get(), leaf, rest);
  std::string why = X509_verify_cert(v) == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(v));
  X509_STORE_CTX_free(v);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  return why;
}

class Issuance : public SecureTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/pebble") || !std::filesystem::exists("/usr/bin/pebble-challtestsrv")) {
      skip() = "Debian's pebble and pebble-challtestsrv are not installed";
      return;
    }
    ca() = std::make_unique<TestCA>();
    if (auto why = ca()->start(); !why.empty()) failed() = why;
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

  static std::unique_ptr<TestCA>& ca() {
    static std::unique_ptr<TestCA> c;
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
  EXPECT_EQ(verify((*cert)->chainPEM, ca()->rootPEM), "");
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
  EXPECT_EQ(verify((*m->GetCertificate())->chainPEM, ca()->rootPEM), "");
  EXPECT_TRUE((*m->GetCertificate())->leaf.validFor(m->Name()));
  EXPECT_EQ(count("POST", "/v1/households"), 2);
}

}  // namespace
}  // namespace hp::secure::testing
