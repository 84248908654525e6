#pragma once
// For the secure module's tests: Debian's pebble (the ACME test CA) and pebble-challtestsrv
// (its DNS) on free loopback ports for a whole suite, and a check of an issued chain against
// pebble's root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/testing/certificate.h"
#include "core/testing/tempdir.h"
#include "platform/process.h"
#include "secure/acme.h"

namespace hp::secure::testing {

using namespace std::chrono_literals;

inline int freePort() {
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

// The two servers for the whole suite. Process objects end and reap their children when
// destroyed, which TearDownTestSuite does whatever the tests did.
struct PebbleCA {
  hp::testing::TempDir dir{"hp-pebble-"};
  Context ctx = Context::background().withCancel();
  std::optional<platform::Process> dns, pebble;
  std::string directory;  // https://127.0.0.1:P/dir
  std::string management;  // challtestsrv's http://127.0.0.1:P
  std::string rootPEM;     // pebble's issuing root
  HTTPClient http;

  ~PebbleCA() {
    pebble.reset();
    dns.reset();
    ctx.cancel();
  }

  // Empty on success, else why it failed.
  // `env`: pebble's settings for the suite (validation, authorization reuse, nonce refusals).
  std::string start(const std::vector<std::pair<std::string, std::string>>& env) {
    auto [cert, key] = hp::testing::makeCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
    if (!writeFileAtomic(dir.path / "cert.pem", cert) || !writeFileAtomic(dir.path / "key.pem", key))
      return "cannot write the test CA's files";
    http.extraRootsFile = dir.path / "cert.pem";
    http.timeout = 30s;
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
      auto dp = platform::Process::start(ctx, diesWithUs(std::move(d)));
      if (!dp) return dp.error().message();
      dns.emplace(std::move(*dp));

      platform::ProcessOptions p;
      p.program = "/usr/bin/pebble";
      p.args = {"-config", (dir.path / "pebble.json").string(), "-dnsserver", fmt::format("127.0.0.1:{}", dnsPort)};
      p.env = env;
      p.stdoutMode = p.stderrMode = platform::Output::Tail;
      auto pp = platform::Process::start(ctx, diesWithUs(std::move(p)));
      if (!pp) return pp.error().message();
      pebble.emplace(std::move(*pp));

      directory = fmt::format("https://127.0.0.1:{}/dir", acmePort);
      management = fmt::format("http://127.0.0.1:{}", mgmtPort);
      if (waitUp(directory) && waitUp(management + "/")) {
        HTTPRequest req;
        req.url = fmt::format("https://127.0.0.1:{}/roots/0", acmeMgmt);
        auto root = httpDo(ctx, http, "hp-test", req);
        if (!root || root->status != 200) return "pebble's management interface gave no root";
        rootPEM = root->body;
        return {};
      }
      // A port taken between choosing and binding: try again with others.
      pebble.reset();
      dns.reset();
    }
    return "pebble did not come up";
  }

  // Our Process objects end the servers on every way out of the tests; setpriv makes the
  // kernel end them too should this test program itself be killed (a CTest time-out).
  static platform::ProcessOptions diesWithUs(platform::ProcessOptions o) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) return o;
    o.args.insert(o.args.begin(), {"--pdeathsig", "KILL", "--", o.program});
    o.program = "/usr/bin/setpriv";
    return o;
  }

  bool waitUp(const std::string& url) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!pebble->running() || !dns->running()) return false;
      HTTPRequest req;
      req.url = url;
      if (auto r = httpDo(ctx, http, "hp-test", req); r && r->status > 0) return true;
      ctx.sleep(100ms);
    }
    return false;
  }

  Result<void> manage(const std::string& path, const Json& body) {
    HTTPRequest req;
    req.method = "POST";
    req.url = management + path;
    req.body = body.dump();
    HP_TRY(auto r, httpDo(ctx, http, "hp-test", req));
    if (r.status != 200) return failf("{}: HTTP {}", path, r.statusText);
    return ok();
  }
};

// Whether the chain (leaf first, then intermediates) leads to `rootPEM`; empty when it does.
inline std::string verifyChain(const std::string& chainPEM, const std::string& rootPEM) {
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

}  // namespace hp::secure::testing
