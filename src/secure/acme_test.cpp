#include "secure/acme.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/testing/certificate.h"
#include "core/testing/tempdir.h"
#include "platform/process.h"
#include "secure/pebble_test_util.h"

namespace hp::secure {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Keys, PEM, certificates.

TEST(Keys, PEMRoundTrip) {
  auto key = generateKey();
  ASSERT_TRUE(key) << key.error().message();
  auto pem = encodeKeyPEM(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(hasPEMBlock(*pem));
  auto back = parseKeyPEM(*pem);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*encodeKeyPEM(*back), *pem);
}

std::string pemOf(EVP_PKEY* key, bool pkcs8) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (pkcs8)
    PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TEST(Keys, DamagedOrForeignPEMRefused) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  const std::string good = *encodeKeyPEM(*key);
  // One character changed in the DER's header, and one in the private number (which still
  // decodes, but no longer matches the public key stored beside it).
  std::string flippedHeader = good;
  flippedHeader[31] = flippedHeader[31] == 'A' ? 'B' : 'A';
  std::string flipped = good;
  flipped[45] = flipped[45] == 'A' ? 'B' : 'A';
  std::string badChar = good;
  badChar[40] = '*';
  const std::string noEnd = good.substr(0, good.find("-----END"));
  std::string lostLine = good;
  lostLine.erase(good.find('\n') + 1, 65);  // one full Base64 line gone
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  const std::string otherCurve = pemOf(p384, false);
  const std::string pkcs8 = pemOf(key->get(), true);
  EVP_PKEY_free(p384);

  struct Case {
    const char* what;
    std::string pem;
  } cases[] = {
      {"changed header", flippedHeader},
      {"changed private number", flipped},
      {"character outside Base64", badChar},
      {"no end line", noEnd},
      {"line missing", lostLine},
      {"P-384 key", otherCurve},
      {"PKCS 8 block", pkcs8},
      {"no block", "just text"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto r = parseKeyPEM(c.pem);
    EXPECT_FALSE(r) << c.what;
  }
  EXPECT_FALSE(hasPEMBlock("just text"));
  EXPECT_FALSE(hasPEMBlock(noEnd));
}

TEST(Certificates, RenewalRule) {
  const TimePoint start = fromUnixSeconds(1'800'000'000);
  struct Case {
    std::chrono::hours lifetime;
    std::chrono::hours left;
    bool renew;
  } cases[] = {
      {90 * 24h, 31 * 24h, false},
      {90 * 24h, 29 * 24h, true},
      {48h, 25h, false},
      {48h, 23h, true},
      {90 * 24h, -1h, true},  // already expired
  };
  for (const auto& c : cases) {
    Leaf leaf{start, start + c.lifetime, {"den.example.net"}};
    EXPECT_EQ(needsRenewal(leaf, leaf.notAfter - c.left), c.renew)
        << "lifetime " << c.lifetime.count() << " h, left " << c.left.count() << " h";
  }
  EXPECT_TRUE(needsRenewal(std::nullopt, start));
}

TEST(Certificates, ValidForName) {
  Leaf leaf{{}, {}, {"den.example.net", "*.wild.example.net"}};
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"den.example.net", true},  {"DEN.Example.NET.", true}, {"other.example.net", false},
      {"a.wild.example.net", true}, {"wild.example.net", false}, {"a.b.wild.example.net", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(leaf.validFor(c.name), c.valid) << c.name;
}

TEST(Certificates, RequestHoldsOnlyTheName) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  auto der = makeCSR(*key, "den.example.net");
  ASSERT_TRUE(der) << der.error().message();
  const unsigned char* p = der->data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())),
                                                          X509_REQ_free);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), key->get()), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, 0)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(g->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))), "den.example.net");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // A name is data, never configuration: text that OpenSSL's parsers would read as more
  // names is refused.
  EXPECT_FALSE(makeCSR(*key, "den.example.net,DNS:evil.example.com"));
}

// ---------------------------------------------------------------------------------------
// Against Debian's pebble (the ACME test CA) and pebble-challtestsrv (its DNS).

// Publishes through challtestsrv and counts the calls.
class TestPublisher : public dnsPublisher {
 public:
  TestPublisher(testing::PebbleCA& ca, std::string name, bool wrongValue = false)
      : ca_(ca), host_("_acme-challenge." + name + "."), wrong_(wrongValue) {}
  Result<void> SetTXT(const Context&, const std::string& value) override {
    ++sets;
    return ca_.manage("/set-txt", {{"host", host_}, {"value", wrong_ ? "not-the-value" : value}});
  }
  Result<void> ClearTXT(const Context& ctx) override {
    ++clears;
    clearCtxAlive = !ctx.done();
    return ca_.manage("/clear-txt", {{"host", host_}});
  }
  int sets = 0, clears = 0;
  bool clearCtxAlive = false;

 private:
  testing::PebbleCA& ca_;
  std::string host_;
  bool wrong_;
};

class Pebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/pebble") || !std::filesystem::exists("/usr/bin/pebble-challtestsrv")) {
      skipReason() = "Debian's pebble and pebble-challtestsrv are not installed";
      return;
    }
    ca() = std::make_unique<testing::PebbleCA>();
    // Validation at once; every valid authorization reused; a fifth of good nonces refused,
    // so every test goes through the badNonce retry many times.
    if (auto why = ca()->start({{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_AUTHZREUSE", "100"}, {"PEBBLE_WFE_NONCEREJECT", "20"}});
        !why.empty())
      failReason() = why;
  }
  static void TearDownTestSuite() { ca().reset(); }

  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(failReason().empty()) << failReason();
  }

  static std::unique_ptr<testing::PebbleCA>& ca() {
    static std::unique_ptr<testing::PebbleCA> c;
    return c;
  }
  static std::string& skipReason() {
    static std::string s;
    return s;
  }
  static std::string& failReason() {
    static std::string s;
    return s;
  }

  ClientOptions options(PrivateKey key) { return {std::move(key), ca()->directory, ca()->http, "hp-test"}; }

  static std::string uniqueName() { return fmt::format("den-{}.example.test", hexEncode(*randomBytes(6))); }

  std::string verifyChain(const std::string& chainPEM) { return testing::verifyChain(chainPEM, ca()->rootPEM); }
};

TEST_F(Pebble, IssuesThenReusesAValidAuthorization) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  Client client(options(*key));
  const std::string name = uniqueName();
  std::vector<std::string> waited;
  WaitFunc wait = [&](const Context&, const std::string& value) -> Result<void> {
    waited.push_back(value);
    return ok();
  };

  TestPublisher pub(*ca(), name);
  auto issued = issue(ca()->ctx, client, name, pub, wait);
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(pub.sets, 1);
  EXPECT_EQ(pub.clears, 1);
  EXPECT_TRUE(pub.clearCtxAlive);
  EXPECT_EQ(waited.size(), 1u);
  EXPECT_EQ(verifyChain(issued->chainPEM), "");
  auto leaf = checkCertKey(issued->chainPEM, issued->keyPEM);
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(leaf->dnsNames, std::vector<std::string>{name});
  EXPECT_TRUE(leaf->validFor(name));
  EXPECT_FALSE(needsRenewal(*leaf, systemNow()));

  // The same account orders again: the authorization is valid already, so nothing is
  // published, nothing cleared, and a new key and certificate still come back.
  TestPublisher again(*ca(), name);
  auto second = issue(ca()->ctx, client, name, again, wait);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(again.sets, 0);
  EXPECT_EQ(again.clears, 0);
  EXPECT_EQ(waited.size(), 1u);
  EXPECT_NE(second->keyPEM, issued->keyPEM);
  EXPECT_EQ(verifyChain(second->chainPEM), "");
}

TEST_F(Pebble, FailureAfterPublishingStillClears) {
  struct Case {
    const char* what;
    bool wrongValue;
    bool waitFails;
    const char* errorStart;
  } cases[] = {
      {"the CA finds another value", true, false, "the CA couldn't confirm the name: "},
      {"the wait fails", false, true, "dns not visible"},
  };
  for (const auto& c : cases) {
    auto key = generateKey();
    ASSERT_TRUE(key);
    Client client(options(*key));
    const std::string name = uniqueName();
    TestPublisher pub(*ca(), name, c.wrongValue);
    WaitFunc wait = [&](const Context&, const std::string&) -> Result<void> {
      if (c.waitFails) return fail("dns not visible");
      return ok();
    };
    auto issued = issue(ca()->ctx, client, name, pub, wait);
    ASSERT_FALSE(issued) << c.what;
    EXPECT_TRUE(issued.error().message().starts_with(c.errorStart)) << c.what << ": " << issued.error().message();
    EXPECT_EQ(pub.sets, 1) << c.what;
    EXPECT_EQ(pub.clears, 1) << c.what;
    EXPECT_TRUE(pub.clearCtxAlive) << c.what;
  }
}

TEST_F(Pebble, ClearsUnderItsOwnDeadlineWhenTheIssuanceContextEnds) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  Client client(options(*key));
  const std::string name = uniqueName();
  TestPublisher pub(*ca(), name);
  const Context ctx = ca()->ctx.withCancel();
  WaitFunc wait = [&](const Context&, const std::string&) -> Result<void> {
    ctx.cancel();
    return ok();
  };
  auto issued = issue(ctx, client, name, pub, wait);
  ASSERT_FALSE(issued);
  EXPECT_TRUE(issued.error().is(ErrCanceled)) << issued.error().message();
  EXPECT_EQ(pub.clears, 1);
  EXPECT_TRUE(pub.clearCtxAlive);
}

TEST_F(Pebble, ExistingAccountIsSuccess) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  Client first(options(*key));
  ASSERT_TRUE(first.Register(ca()->ctx));
  Client second(options(*key));
  auto r = second.Register(ca()->ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(first.AccountURL().empty());
  EXPECT_EQ(second.AccountURL(), first.AccountURL());

  // Many signed requests in a row, each needing its own nonce; with a fifth of nonces refused
  // on purpose some are retried, and all succeed.
  auto order = second.NewOrder(ca()->ctx, {uniqueName()});
  ASSERT_TRUE(order) << order.error().message();
  for (int i = 0; i < 30; ++i) {
    auto o = second.GetOrder(ca()->ctx, order->url);
    ASSERT_TRUE(o) << i << ": " << o.error().message();
    EXPECT_EQ(o->status, "pending");
  }
}

TEST_F(Pebble, ProblemsAreErrors) {
  auto key = generateKey();
  ASSERT_TRUE(key);
  Client client(options(*key));
  ASSERT_TRUE(client.Register(ca()->ctx));
  auto order = client.NewOrder(ca()->ctx, {"not a name!"});
  ASSERT_FALSE(order);
  EXPECT_TRUE(order.error().is(ErrACMEProblem)) << order.error().message();
  EXPECT_TRUE(order.error().message().starts_with("acme: ")) << order.error().message();
}

// ---------------------------------------------------------------------------------------
// Waiting for public DNS.

// A DNS-over-HTTPS resolver on loopback (plain HTTP) answering query n with answers[n] (the
// last one repeated), keeping each request's head.
class FakeResolver {
 public:
  explicit FakeResolver(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResolver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t i = 0;
      {
        std::lock_guard lock(mu_);
        i = std::min(requests_.size(), answers_.size() - 1);
        requests_.push_back(head);
      }
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/dns-json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          answers_[i].size(), answers_[i]);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(WaitPublicDNS, AsksUntilTheValueShows) {
  FakeResolver resolver({R"({"Status":3})", R"({"Status":0,"Answer":[{"type":16,"data":"\"older\""}]})",
                         R"({"Status":0,"Answer":[{"type":5,"data":"x."},{"type":16,"data":"\"v4lue\""}]})"});
  DNSWaitOptions opts{resolver.address(), 10min, 10ms};
  auto r = waitPublicDNS(Context::background(), HTTPClient{}, "hp-test", kPublicACMEDirectory,
                         "_acme-challenge.den.example.net", "v4lue", opts);
  ASSERT_TRUE(r) << r.error().message();
  auto seen = resolver.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("GET /dns-query?type=TXT&name=_acme-challenge.den.example.net HTTP/1.1\r\n"))
      << seen[0];
  EXPECT_NE(seen[0].find("\r\nAccept: application/dns-json\r\n"), std::string::npos) << seen[0];
}

TEST(WaitPublicDNS, OnlyForThePublicCA) {
  // A test CA's directory returns at once, before anything is asked (the resolver address is
  // one nothing listens on).
  DNSWaitOptions opts{"http://127.0.0.1:1", 10min, 10min};
  auto r = waitPublicDNS(Context::background(), HTTPClient{}, "hp-test", "https://127.0.0.1:14000/dir",
                         "_acme-challenge.den.example.net", "v", opts);
  EXPECT_TRUE(r);

  // The public CA's directory with a resolver that never answers: the wait gives up at its
  // limit with success and leaves the decision to the CA; a cancelled context fails it.
  DNSWaitOptions quick{"http://127.0.0.1:1", 300ms, 50ms};
  EXPECT_TRUE(waitPublicDNS(Context::background(), HTTPClient{}, "hp-test", kPublicACMEDirectory,
                            "_acme-challenge.den.example.net", "v", quick));
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto c = waitPublicDNS(cancelled, HTTPClient{}, "hp-test", kPublicACMEDirectory, "_acme-challenge.den.example.net",
                         "v", opts);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
}

}  // namespace
}  // namespace hp::secure
