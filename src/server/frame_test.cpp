// The request chain against the real listener on a loopback port, with a real HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RawConn;

// Sessions as the account service would answer them.
class Sessions : public SessionLookup {
 public:
  // The token alone picks the outcome. "broken-token" fails with an error the frame has no answer
  // for, which must end as 500. Any token not named here, such as "expired", gets ErrNotSignedIn
  // inside a wrap, so the guard has to recognise the error through its wrapping.
  Result<SignedIn> SessionUser(const Context&, const std::string& token) override {
    if (token == "admin-token") return SignedIn{{1, "ada", "admin", "#FF8800"}, {11, 1, "Firefox on Linux"}};
    if (token == "member-token") return SignedIn{{2, "max", "member", "#0088FF"}, {22, 2, "Safari on iPhone"}};
    if (token == "broken-token") return fail("store: disk I/O error");
    return fail(ErrNotSignedIn.wrap("auth"));
  }
};

// Each test gets its own server and listener. Handlers run on the listener's side while the test
// body acts as the client, so whatever both touch has to bear concurrent use.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override { start(fixtureFiles()); }
  // start() can give up before it assigns http, because a failed ASSERT returns early; hence the
  // null check.
  void TearDown() override {
    if (http) (void)http->shutdown(Context::background().withTimeout(5s));
  }

  // The files share one modification time, which the conditional request test expects back as
  // Last-Modified; change both together. The script is 25 bytes long, and the expected ranges are
  // worked out from that length.
  static std::shared_ptr<const WebFiles> fixtureFiles() {
    auto f = std::make_shared<WebFiles>();
    f->addCopy("index.html", "<!doctype html><title>Hearthplay</title>", fromUnixSeconds(1'700'000'000));
    f->addCopy("assets/app-1a2b.js", "console.log('hearthplay')", fromUnixSeconds(1'700'000'000));
    f->addCopy("favicon.svg", "<svg/>", fromUnixSeconds(1'700'000'000));
    f->addCopy("site.webmanifest", "{}", fromUnixSeconds(1'700'000'000));
    return f;
  }

  // Builds the server, adds the test's own routes beside the real ones, wraps them in the full
  // chain and starts listening. SetUp calls it with files; WebAppNotBuilt calls it a second time
  // with none, after stopping the first listener.
  void start(std::shared_ptr<const WebFiles> web) {
    ServerOptions o;
    o.log = Logger(logs, Level::Debug);
    o.web = std::move(web);
    o.sessions = &sessions;
    o.hostName = "MyPC";
    // Time stands still until a test moves clockSecs, so refill of the rate limiter's tokens
    // doesn't depend on how fast the test runs.
    o.now = [this] { return TimePoint(std::chrono::seconds(clockSecs.load())); };
    srv = Server::New(std::move(o));
    Router r;
    // The server's routes, API catch-all included, go in first. The test routes below are still
    // expected to answer, so a match can't depend on the order of registration.
    srv->registerRoutes(r);
    // Accepts any JSON value, since the decoder copies it and returns true. What can still fail is
    // the content type, the syntax or the body cap, and writeBodyError turns those into 413 or
    // 400.
    auto echo = [](ResponseWriter& w, Request& req) {
      nlohmann::json v;
      auto got = readJSON(req, v, [](const nlohmann::json& in, nlohmann::json& out) {
        out = in;
        return true;
      });
      if (!got) return writeBodyError(w, got.error());
      writeJSON(w, 200, {{"bytes", req.body.size()}});
    };
    // These routes go straight into the router and not through add(), so no guard letters apply to
    // them and the guard is wrapped around the handler by hand.
    r.handle("POST /api/login", srv->rateLimited([](ResponseWriter& w, Request&) { w.writeHeader(204); }));
    r.handle("POST /api/echo", echo);
    r.handle("POST /api/stream/start", echo);
    r.handle("PUT /api/me/prefs", echo);
    // Reads the body itself and answers 400 "too big" in place of the usual 413, which shows that
    // the cap error reached the handler. The id is dereferenced unchecked, so tests must call this
    // route with a positive number.
    r.handle("POST /api/admin/games/{id}/art/{kind}", [](ResponseWriter& w, Request& req) {
      auto body = req.readBody();
      if (!body) return writeError(w, 400, hp::is(body.error(), ErrBodyTooLarge) ? "too big" : "?");
      writeJSON(w, 200, {{"bytes", body->size()}, {"id", *pathID(req)}});
    });
    // Sets a header before throwing, so the test can tell whether the half-made answer was thrown
    // away.
    r.handle("GET /api/boom", [](ResponseWriter& w, Request&) {
      w.header().set("X-Partial", "1");
      throw std::runtime_error("index out of range");
    });
    // signedIn has to be the outer guard: it attaches the user and session that adminOnly and the
    // handler read. The handler relies on this when it dereferences both without a null check.
    r.handle("GET /api/admin/thing", srv->signedIn(srv->adminOnly([](ResponseWriter& w, Request& req) {
      writeJSON(w, 200, {{"user", userFrom(req)->Username}, {"session", sessionFrom(req)->ID}});
    })));
    r.handle("GET /api/invites/{token}", [](ResponseWriter& w, Request&) { writeJSON(w, 200, {{"ok", true}}); });
    // Port 0 lets the system choose a free port, so the address in base can be built only after
    // listening has succeeded.
    auto h = HttpServer::listen("127.0.0.1:0", srv->chain(r.handler()), ListenerOptions{});
    ASSERT_TRUE(h) << h.error().message();
    http = std::move(*h);
    http->serve();
    base = "http://127.0.0.1:" + std::to_string(http->port());
  }

  // sendBody tells an empty body that is sent from no body at all; a body with content is sent
  // whatever the flag says.
  Reply call(std::string method, std::string path, std::vector<std::string> headers = {}, std::string body = "",
             bool sendBody = false) {
    testing::Call c;
    c.method = std::move(method);
    c.url = base + path;
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.sendBody = sendBody || !c.body.empty();
    return testing::request(c);
  }
  // Adds the two headers a JSON POST needs to get through the chain: the content type readJSON
  // asks for and the X-Hearthplay header of the cross-site check.
  Reply postJSON(std::string path, std::string body, std::vector<std::string> extra = {}) {
    extra.push_back("Content-Type: application/json");
    extra.push_back("X-Hearthplay: 1");
    return call("POST", std::move(path), std::move(extra), std::move(body), true);
  }

  // Makes a JSON object of exactly n bytes. The opening takes 8 and the closing 2, so n = 16384
  // gets 16374 x's. n must be at least 10, or the unsigned subtraction wraps around.
  static std::string jsonOfSize(size_t n) {
    std::string s = R"({"pad":")";
    s += std::string(n - s.size() - 2, 'x');
    s += "\"}";
    return s;
  }

  // The order of these members matters. They are destroyed from the bottom up, so the listener
  // goes before the server whose handlers it runs, and the server before the sessions, clock and
  // log it uses.
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  Sessions sessions;
  // Atomic because the test thread moves it while handlers on the listener's side may be reading
  // it.
  std::atomic<std::int64_t> clockSecs{1'800'000'000};
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::string base;
};

// The configured name is "MyPC" while several cases ask for "mypc", with a trailing dot or a
// home-network suffix, so the comparison must ignore case and that final dot. A foreign suffix
// gets 421, the status for a request sent to the wrong server.
TEST_F(Frame, HostCheck) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"192.168.1.20:8770", 200}, {"[fe80::1%12]:8770", 200}, {"localhost:8770", 200}, {"MyPC", 200},
      {"mypc.local.", 200},       {"mypc.home.arpa", 200},    {"mypc.example.net", 421},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/", {"Host: " + c.host});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r.body, std::string(WrongHostText) + "\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The raw form with a zone identifier that curl would not send as it is.
  RawConn raw(http->port());
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: [fe80::1%eth0]:8770\r\n\r\n"));
  EXPECT_TRUE(raw.readResponse().starts_with("HTTP/1.1 200 "));
  // Refused requests are not logged.
  call("GET", "/api/nothing", {"Host: mypc.example.net"});
  EXPECT_EQ(logs->text().find("/api/nothing"), std::string::npos);
}

// Host and Origin must agree down to the port: a Host without one means port 80 for plain HTTP,
// which is not 8770. A missing Origin passes on the strength of the X-Hearthplay header, but the
// literal "null" counts as a foreign origin.
TEST_F(Frame, CrossSiteChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string error;
  } cases[] = {
      {"no header", {"Content-Type: application/json"}, 403, "missing request header"},
      {"wrong value", {"Content-Type: application/json", "X-Hearthplay: yes"}, 403, "missing request header"},
      {"no origin", {"Content-Type: application/json", "X-Hearthplay: 1"}, 200, ""},
      {"same origin",
       {"Content-Type: application/json", "X-Hearthplay: 1", "Host: 192.168.1.20:8770",
        "Origin: http://192.168.1.20:8770"},
       200,
       ""},
      {"port differs",
       {"Content-Type: application/json", "X-Hearthplay: 1", "Host: 192.168.1.20",
        "Origin: http://192.168.1.20:8770"},
       403,
       "cross-site request refused"},
      {"null origin", {"Content-Type: application/json", "X-Hearthplay: 1", "Origin: null"}, 403,
       "cross-site request refused"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/echo", c.headers, "{}", true);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump() + "\n") << c.name;
    }
  }
  // The header is checked before anything else, sign-in included; GET never needs it.
  EXPECT_EQ(call("POST", "/api/me/heartbeat").status, 403);
  EXPECT_EQ(call("GET", "/api/admin/thing", {"Cookie: hearthplay_session=admin-token"}).status, 200);
}

// The first pair sits exactly on the 16384-byte cap and one byte above it. The 60000 and 70000
// byte bodies fall on either side of the larger cap that the stream and preferences routes share.
TEST_F(Frame, BodyCapsPerRoute) {
  struct Case {
    std::string path;
    size_t size;
    int status;
  } cases[] = {
      {"/api/echo", 16384, 200},         {"/api/echo", 16385, 413},
      {"/api/stream/start", 60000, 200}, {"/api/stream/start", 70000, 413},
      {"/api/me/prefs", 60000, 200},     {"/api/me/prefs", 70000, 413},
  };
  for (const auto& c : cases) {
    auto r = c.path == "/api/me/prefs"
                 ? call("PUT", c.path, {"Content-Type: application/json", "X-Hearthplay: 1"}, jsonOfSize(c.size), true)
                 : postJSON(c.path, jsonOfSize(c.size));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.size;
    if (c.status == 413) {
      EXPECT_EQ(r.body, "{\"error\":\"that request is too large\"}\n");
    }
  }
  // Art uploads may be large: 10 MiB passes, past 10.5 MiB the handler sees the cap error.
  auto art = [&](size_t n) {
    return call("POST", "/api/admin/games/7/art/cover", {"Content-Type: image/png", "X-Hearthplay: 1"},
                std::string(n, 'p'), true);
  };
  auto r = art(10 * 1024 * 1024);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"bytes\":10485760,\"id\":7}\n");
  // 11010048 is 10.5 × 1024 × 1024, so this body is one byte over the cap. The connection is
  // expected to close after it and not be reused.
  r = art(11010048 + 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"too big\"}\n");
  EXPECT_EQ(r.header("Connection"), "close");
}

// The clock stands still, so the ten calls empty the bucket and the eleventh is refused with a
// wait of 6 seconds. Moving the clock by 6 refills exactly one token: the next call passes and the
// one after it fails. Every call comes from the same loopback address and so draws on one bucket.
TEST_F(Frame, RateLimitedRoutes) {
  std::vector<std::string> h = {"X-Hearthplay: 1"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("POST", "/api/login", h).status, 204) << i;
  auto r = call("POST", "/api/login", h);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "6");
  EXPECT_EQ(r.body, "{\"error\":\"too many attempts from this device; wait a moment and try again\"}\n");
  clockSecs += 6;
  EXPECT_EQ(call("POST", "/api/login", h).status, 204);
  EXPECT_EQ(call("POST", "/api/login", h).status, 429);
}

// A path that is neither a file nor under /api/ gets index.html with status 200, because the web
// app does its own routing; that includes "/assets" and a missing script. Files under assets/ may
// be cached for a year (31536000 seconds), while index.html must be checked again each time. An
// empty cache column expects no Cache-Control value.
TEST_F(Frame, SinglePageApplication) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, cache, type;
  } cases[] = {
      {"GET", "/", 200, "<!doctype html><title>Hearthplay</title>", "no-cache", "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "<!doctype html><title>Hearthplay</title>", "no-cache", "text/html; charset=utf-8"},
      {"GET", "/settings/household", 200, "<!doctype html><title>Hearthplay</title>", "no-cache",
       "text/html; charset=utf-8"},
      {"GET", "/assets", 200, "<!doctype html><title>Hearthplay</title>", "no-cache", "text/html; charset=utf-8"},
      {"GET", "/assets/missing.js", 200, "<!doctype html><title>Hearthplay</title>", "no-cache",
       "text/html; charset=utf-8"},
      {"GET", "/assets/app-1a2b.js", 200, "console.log('hearthplay')", "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"GET", "/x/../assets//app-1a2b.js", 200, "console.log('hearthplay')", "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"GET", "/site.webmanifest", 200, "{}", "", "application/manifest+json"},
      {"GET", "/favicon.svg", 200, "<svg/>", "", "image/svg+xml"},
      {"POST", "/favicon.svg", 405, "method not allowed\n", "", "text/plain; charset=utf-8"},
      {"PUT", "/api/games", 404, "{\"error\":\"no such API endpoint\"}\n", "no-store",
       "application/json; charset=utf-8"},
      {"GET", "/api/games", 404, "{\"error\":\"no such API endpoint\"}\n", "no-store",
       "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The header goes along on GET too, so that the POST and PUT rows get past the cross-site
    // check and reach the routes.
    auto r = call(c.method, c.path, {"X-Hearthplay: 1"});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
  }
}

// Offsets count from 0 in a 25-byte file. "bytes=-12" asks for the last 12 bytes, 25 - 12 = 13 up
// to 24. Offset 99 lies past the end and gives 416 with the full size. An If-Range date that isn't
// the file's own cancels the range, so the whole file comes back.
TEST_F(Frame, ConditionalAndRangeRequestsOnAnAsset) {
  std::string lastModified = httpDate(fromUnixSeconds(1'700'000'000));
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"plain", {}, 200, "console.log('hearthplay')", ""},
      {"not modified", {"If-Modified-Since: " + lastModified}, 304, "", ""},
      {"modified since", {"If-Modified-Since: " + httpDate(fromUnixSeconds(1'600'000'000))}, 200,
       "console.log('hearthplay')", ""},
      {"range", {"Range: bytes=0-6"}, 206, "console", "bytes 0-6/25"},
      {"suffix range", {"Range: bytes=-12"}, 206, "hearthplay')", "bytes 13-24/25"},
      {"open range", {"Range: bytes=20-"}, 206, "lay')", "bytes 20-24/25"},
      {"outside", {"Range: bytes=99-"}, 416, "invalid range: failed to overlap\n", "bytes */25"},
      {"stale if-range", {"Range: bytes=0-6", "If-Range: " + httpDate(fromUnixSeconds(1))}, 200,
       "console.log('hearthplay')", ""},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/assets/app-1a2b.js", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.name;
    if (c.status != 416) {
      EXPECT_EQ(r.header("Last-Modified"), lastModified) << c.name;
    }
  }
  // HEAD must announce the length GET would send while leaving the body empty.
  auto head = call("HEAD", "/assets/app-1a2b.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "25");
  EXPECT_EQ(head.body, "");
}

TEST_F(Frame, WebAppNotBuilt) {
  // The first listener has to be stopped and dropped before start() runs again, since start()
  // replaces srv while that listener still holds handlers made from the old server.
  ASSERT_TRUE(http->shutdown(Context::background().withTimeout(5s)));
  http.reset();
  start(nullptr);
  // POST gets the same 404 as GET here, whereas with the files present a POST to one of them is
  // answered 405.
  for (auto method : {"GET", "POST"}) {
    auto r = call(method, "/library", {"X-Hearthplay: 1"});
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("npm ci && npm run build"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(call("GET", "/api/x").body, "{\"error\":\"no such API endpoint\"}\n");
}

// The recoverer is the outermost wrapper, so it sees the exception after the inner ones have set
// their headers. Its answer must lose the handler's X-Partial and still carry the security
// headers.
TEST_F(Frame, HandlerExceptionAnswers500AndServingGoesOn) {
  auto r = call("GET", "/api/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"something went wrong on the PC\"}\n");
  EXPECT_FALSE(r.has("X-Partial"));
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_NE(logs->text().find("msg=\"panic serving request\" path=/api/boom panic=\"index out of range\""),
            std::string::npos)
      << logs->text();
  EXPECT_EQ(call("GET", "/").status, 200);
}

// A token the service doesn't know clears the cookie. A store failure answers 500 and leaves the
// cookie alone, so a passing disk error doesn't sign anybody out. The "theme=dark" row checks that
// the session cookie is found among others.
TEST_F(Frame, SignInGuardsAndPresence) {
  struct Case {
    std::string cookie;
    int status;
    std::string body;
    bool clearsCookie;
  } cases[] = {
      {"", 401, "{\"error\":\"not signed in\"}\n", false},
      {"hearthplay_session=expired", 401, "{\"error\":\"not signed in\"}\n", true},
      {"hearthplay_session=broken-token", 500,
       "{\"error\":\"something went wrong on the PC; check the hearthplay log\"}\n", false},
      {"theme=dark; hearthplay_session=member-token", 403, "{\"error\":\"only an admin can do that\"}\n", false},
      {"hearthplay_session=admin-token", 200, "{\"session\":11,\"user\":\"ada\"}\n", false},
  };
  for (const auto& c : cases) {
    // The empty case sends no Cookie header at all, which is why its 401 has nothing to clear.
    std::vector<std::string> h;
    if (!c.cookie.empty()) h.push_back("Cookie: " + c.cookie);
    auto r = call("GET", "/api/admin/thing", h);
    EXPECT_EQ(r.status, c.status) << c.cookie;
    EXPECT_EQ(r.body, c.body) << c.cookie;
    EXPECT_EQ(r.header("Set-Cookie"), c.clearsCookie ? "hearthplay_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" : "")
        << c.cookie;
  }

  auto r = call("POST", "/api/me/heartbeat", {"X-Hearthplay: 1", "Cookie: hearthplay_session=member-token"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Max made two requests but has one entry. The device name comes from the session record, not
  // from a User-Agent, and the address from the connection.
  auto present = srv->Presence().Active();
  ASSERT_EQ(present.size(), 2u);  // the refused member request and the admin's counted too
  EXPECT_EQ(present[0].Username, "max");
  EXPECT_EQ(present[0].Device, "Safari on iPhone");
  EXPECT_EQ(present[0].IP, "127.0.0.1");
  EXPECT_EQ(present[1].Username, "ada");
}

// The token in an invite link is a secret, so the request log must show an ellipsis in its place
// while still recording method and status.
TEST_F(Frame, SecurityHeadersAndRequestLog) {
  auto r = call("GET", "/api/invites/SECRET-TOKEN-123");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Security-Policy"), srv->csp());
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.header("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), gamepad=(self), fullscreen=(self)");
  EXPECT_FALSE(r.has("Strict-Transport-Security"));  // plain HTTP

  call("GET", "/settings");
  auto text = logs->text();
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_NE(text.find("msg=api method=GET path=\"/api/invites/\u2026\" status=200"), std::string::npos) << text;
  EXPECT_EQ(text.find("/settings"), std::string::npos);  // pages are not logged
}

}  // namespace
}  // namespace hp::server
