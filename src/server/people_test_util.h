/*
 * Runs a whole server inside the test process and lets a test talk to it over real HTTP. SetUp
 * builds from the bottom up (store, account and settings services, server, listener), since the
 * later pieces are handed the earlier ones. A test makes its people straight through the account
 * service, puts a session into a Req, and call() turns that into a request and gives back an
 * Answer. Server and account service read one clock, which stands still until advance() moves it.
 */
#pragma once
// The real server with the real account service over a fresh database, on a loopback port.
// Test-only headers stand in for what loopback cannot produce: the connection's addresses
// ("X-Test-Remote", "X-Test-Local") and TLS ("X-Test-TLS: 1").

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/test_util.h"
#include "core/json.h"
#include "platform/files.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"
#include "settings/settings.h"
#include "store/store.h"

// Requests are written with designated initialisers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hp::server::testing {

using namespace std::chrono_literals;

inline const std::string kChromeAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36";

class FixedSecure : public SecureAddress {
 public:
  std::string URL() const override {
    std::lock_guard lk(mu);
    return url;
  }
  secure::Status Status() const override { return {}; }
  Result<void> SetEnabled(const Context&, bool) override { return ok(); }
  // The server holds a pointer to this object, so a URL set here in the middle of a test is what
  // its next URL() call returns.
  void set(std::string u) {
    std::lock_guard lk(mu);
    url = std::move(u);
  }
  // Guards url, which the test thread may replace while a server thread reads it; mutable because
  // URL() is const and still has to lock.
  mutable std::mutex mu;
  std::string url;
};

// A reply with its cookies parsed.
struct Answer {
  Reply raw;
  long status() const { return raw.status; }
  // A body that doesn't parse becomes a null value instead of a failure, so error() can be asked
  // of any reply and gives "" for it.
  nlohmann::json json() const {
    auto v = parseJSON(raw.body);
    return v ? *v : nlohmann::json();
  }
  std::string error() const {
    auto v = json();
    return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
  }
  // The whole Set-Cookie line of `name`, empty when none.
  std::string setCookie(std::string_view name) const {
    // The "=" in the prefix keeps a longer cookie name that merely begins with this one from
    // matching. With several matches the first wins.
    for (const auto& [k, v] : raw.headers)
      if (equalFold(k, "Set-Cookie") && v.starts_with(std::string(name) + "=")) return v;
    return {};
  }
  std::string cookieValue(std::string_view name) const {
    auto c = setCookie(name);
    if (c.empty()) return {};
    // Skips the name and its "=". For "hearthplay_session=abc; Path=/" the start is 19 and the
    // semicolon is at 22, leaving the three characters "abc". With no semicolon the count is huge
    // and substr stops at the end of the line.
    auto start = name.size() + 1;
    return c.substr(start, c.find(';') - start);
  }
};

struct Req {
  std::string method = "GET";
  std::string path;
  std::optional<nlohmann::json> body;
  std::string session;  // session cookie value
  std::string device;   // device cookie value
  std::string remote;   // "ip:port"; default loopback
  std::string local;
  bool tls = false;
  std::string userAgent;
  std::vector<std::string> headers;
};

class PeopleAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    st.emplace(std::move(*s));
    auto a = auth::Service::New(*st, vault, [this] { return fromUnixSeconds(clock.load()); });
    ASSERT_TRUE(a) << a.error().message();
    svc = std::move(*a);
    settingsSvc = std::make_unique<settings::Service>(std::make_shared<settings::StorageOf<store::Store>>(*st), "Den PC");

    logPath = dir.path / "hearthplay.log";
    auto logFile = platform::OpenLogFile(logPath);
    ASSERT_TRUE(logFile) << logFile.error().message();
    ServerOptions o;
    o.auth = svc.get();
    o.settings = settingsSvc.get();
    o.secure = &secure;
    o.log = Logger(*logFile, Level::Debug);
    o.now = [this] { return fromUnixSeconds(clock.load()); };
    o.hostName = "MyPC";
    o.version = "9.9.9";
    srv = Server::New(std::move(o));
    Router r;
    srv->registerRoutes(r);
    auto inner = srv->chain(r.handler());
    // Wraps the outside of the chain, so the addresses and TLS flag are already replaced when the
    // server's own handlers and guards look at them. A request without these headers keeps its
    // real loopback values.
    Handler outer = [inner](ResponseWriter& w, Request& req) {
      if (auto a = req.header.get("X-Test-Remote"); !a.empty()) req.remoteAddr = a;
      if (auto a = req.header.get("X-Test-Local"); !a.empty()) req.localAddr = a;
      if (req.header.get("X-Test-TLS") == "1") req.tls = true;
      inner(w, req);
    };
    ListenerOptions lo;
    // Port 0 lets the system pick a free one, so test programs can run side by side; call() asks
    // the listener which it got.
    auto h = HttpServer::listen("127.0.0.1:0", outer, std::move(lo));
    ASSERT_TRUE(h) << h.error().message();
    http = std::move(*h);
    http->serve();
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early, and then there may be no listener yet.
    if (http) (void)http->shutdown(Context::background().withTimeout(5s));
  }

  void advance(std::chrono::seconds d) { clock += d.count(); }

  Answer call(const Req& q) {
    Call c;
    c.method = q.method;
    c.url = fmt::format("http://127.0.0.1:{}{}", http->port(), q.path);
    c.headers = q.headers;
    // Added to every method but GET and HEAD, so a test can't use call() to see how a changing
    // request without this header is treated.
    if (q.method != "GET" && q.method != "HEAD") c.headers.push_back("X-Hearthplay: 1");
    if (q.body) {
      c.headers.push_back("Content-Type: application/json");
      c.body = q.body->dump();
      c.sendBody = true;
    } else if (q.method == "POST" || q.method == "PUT") {
      c.sendBody = true;  // an empty body, not a missing one
    }
    std::string cookies;
    if (!q.session.empty()) cookies += fmt::format("hearthplay_session={}", q.session);
    // The separator goes in only after a session cookie: session "a" and device "b" give
    // "hearthplay_session=a; hearthplay_device=b", while a device alone starts the header.
    if (!q.device.empty()) cookies += fmt::format("{}hearthplay_device={}", cookies.empty() ? "" : "; ", q.device);
    if (!cookies.empty()) c.headers.push_back("Cookie: " + cookies);
    if (!q.remote.empty()) c.headers.push_back("X-Test-Remote: " + q.remote);
    if (!q.local.empty()) c.headers.push_back("X-Test-Local: " + q.local);
    if (q.tls) c.headers.push_back("X-Test-TLS: 1");
    if (!q.userAgent.empty()) c.headers.push_back("User-Agent: " + q.userAgent);
    return Answer{request(c)};
  }

  // Accounts made straight through the service, with a session each.
  struct Person {
    auth::User user;
    std::string session;
    std::string password;
  };
  Person makeAdmin(std::string name = "ada", std::string pw = "correct horse") {
    auto u = svc->CreateFirstAdmin(ctx, name, pw);
    EXPECT_TRUE(u) << u.error().message();
    return Person{*u, *svc->CreateSession(ctx, u->ID, "test", true), pw};
  }
  // Takes the same path as a real invited person: `by` issues the invite for the role, and its
  // token is redeemed with the name and password.
  Person makeUser(const Person& by, std::string role, std::string name, std::string pw = "password123") {
    auto inv = svc->CreateInvite(ctx, by.user.ID, role);
    auto u = svc->AcceptInvite(ctx, inv->first, name, pw);
    EXPECT_TRUE(u) << u.error().message();
    return Person{*u, *svc->CreateSession(ctx, u->ID, "test", true), pw};
  }

  std::string logText() const { return store::testing::readFile(logPath); }
  store::testing::Rows sql(const std::string& q) const { return store::testing::raw(dir.path / "hearthplay.db", q); }

  Context ctx = Context::background();
  hp::testing::TempDir dir{"hp-server-"};
  std::optional<store::Store> st;
  vault::Vault vault = auth::testing::testVault();
  // Unix seconds. Atomic because server threads read it while the test advances it.
  std::atomic<std::int64_t> clock{1'800'000'000};
  std::unique_ptr<auth::Service> svc;
  std::unique_ptr<settings::Service> settingsSvc;
  FixedSecure secure;
  std::filesystem::path logPath;
  std::unique_ptr<Server> srv;
  // Declared last so it is destroyed first: members go in reverse order, which keeps the server,
  // the services it points to and the store alive until the listener is gone, and the directory
  // until after the store.
  std::unique_ptr<HttpServer> http;
};

}  // namespace hp::server::testing
