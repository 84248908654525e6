// The frame's pure rules: routing, host check, rate limiting, JSON reading, dates.
#include <gtest/gtest.h>

#include "server/server.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;

// Each route's handler writes its own name and then the wildcards it received, so one comparison
// of the body checks both which pattern won and what the router put in params.
TEST(Router, MostSpecificPatternWins) {
  Router r;
  // The name is captured by value because the router keeps the handler long after this call has
  // returned.
  auto tag = [](std::string name) {
    return [name](ResponseWriter& w, Request& req) {
      std::string out = name;
      for (auto& [k, v] : req.params) out += " " + k + "=" + v;
      w.write(out);
    };
  };
  r.handle("GET /api/games", tag("games"));
  r.handle("GET /api/games/{id}", tag("game"));
  r.handle("GET /api/games/{id}/art/{kind}", tag("art"));
  r.handle("PUT /api/admin/collections/order", tag("order"));
  // By the ranking described at Route::rank, "collections/order" gives 2,2,2,2,1 and
  // "collections/{id}" gives 2,2,2,1,1. They first differ at the fourth segment, where the literal
  // wins, so "order" is never taken for an id.
  r.handle("PUT /api/admin/collections/{id}", tag("rename"));
  // The two prefix patterns have no method. They catch what the exact routes leave over, including
  // a known path asked with another method, such as PUT on /api/games.
  r.handle("/api/", tag("catch-all"));
  r.handle("/", tag("spa"));
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/api/games", "games"},
      {"HEAD", "/api/games", "games"},  // GET answers HEAD
      {"PUT", "/api/games", "catch-all"},
      {"GET", "/api/games/42", "game id=42"},
      {"GET", "/api/games/a%2Fb", "game id=a/b"},  // an escaped slash stays in its segment
      {"GET", "/api/games/", "catch-all"},         // a wildcard needs a segment
      {"GET", "/api/games/7/art/cover", "art id=7 kind=cover"},
      {"PUT", "/api/admin/collections/order", "order"},
      {"PUT", "/api/admin/collections/3", "rename id=3"},
      {"GET", "/api/nothing/here", "catch-all"},
      {"GET", "/api", "spa"},
      {"POST", "/settings/household", "spa"},
      {"GET", "/", "spa"},
  };
  // Request and writer are new for each case: params would carry over from the last match, and
  // write() appends to the body already there.
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    // Both forms of the path are filled, as in a real request. For "a%2Fb" the decoded path has
    // one slash more than the raw one, so "id=a/b" can only come out when segments are split
    // before they are decoded.
    req.rawPath = c.path;
    req.path = *percentDecode(c.path);
    ResponseWriter w;
    r.serve(w, req);
    EXPECT_EQ(w.body(), c.want) << c.method << " " << c.path;
  }
}

TEST(AllowedHost, Table) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"192.168.1.20:8770", true},
      {"10.0.0.1", true},
      {"[fe80::1%12]:8770", true},
      {"[::1]:8770", true},
      {"::1", true},
      {"localhost:8770", true},
      {"LOCALHOST", true},
      {"MyPC", true},
      {"other-pc:8770", true},  // any single label
      {"mypc.local.", true},
      {"MYPC.home.arpa:8770", true},
      {"mypc.lan", true},
      {"mypc.localdomain", true},
      {"pc-7.abc.example.net", true},  // the secure name
      {"PC-7.ABC.EXAMPLE.NET:8443", true},
      {"mypc.example.net", false},
      {"mypc.local.evil.com", false},
      {"evil.com", false},
      {"192.168.1.256.evil.com", false},
      {"", false},
      {":8770", false},
      // Brackets pair and hold an address; a zone only inside them; a port is digits.
      {"[::1", false},
      {"::1]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[mypc]:8770", false},
      {"fe80::1%12", false},
      {"mypc%eth0", false},
      {"mypc:87a0", false},
      {"[192.168.1.20]:8770", false},
  };
  // The second argument is the machine's own name, the third its secure name. The table gives both
  // in other letter cases too, so the comparison must ignore case.
  for (const auto& c : cases)
    EXPECT_EQ(allowedHost(c.host, "MyPC", "pc-7.abc.example.net"), c.ok) << c.host;
  // Without a machine name "mypc.local" is refused, so the .local ending alone is not enough.
  // Likewise, the secure name counts only when one is configured.
  EXPECT_FALSE(allowedHost("mypc.local", "", ""));
  EXPECT_FALSE(allowedHost("pc-7.abc.example.net", "MyPC", ""));
}

TEST(IPLiteral, Table) {
  for (auto s : {"0.0.0.0", "192.168.1.20", "::", "::1", "fe80::1", "2001:db8::8a2e:370:7334", "::ffff:10.0.0.1",
                 "1:2:3:4:5:6:7:8"})
    EXPECT_TRUE(isIPLiteral(s)) << s;
  // The refused forms cover too few and too many parts, a number above 255, a leading zero, nine
  // groups, a second "::", a zone, a single leading colon and a group of five digits.
  for (auto s : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1:2:3:4:5:6:7:8:9", "1::2::3", "fe80::1%1",
                 "abc", ":1", "12345::"})
    EXPECT_FALSE(isIPLiteral(s)) << s;
}

TEST(RateLimiter, BurstThenOnePerInterval) {
  TimePoint now = fromUnixSeconds(1'800'000'000);
  // Ten attempts at once, then one more per 6 s. The clock is a lambda that holds `now` by
  // reference, so moving the variable moves the limiter's time without any waiting.
  rateLimiter lim(10, 6s, [&] { return now; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.allow("192.168.1.5")) << i;
  EXPECT_FALSE(lim.allow("192.168.1.5"));
  EXPECT_TRUE(lim.allow("192.168.1.6"));  // per address
  // 5 s earn only 5/6 of an attempt. The next second completes the 6 s since the burst; had the
  // refusal restarted the count, only 1 s would have passed by then.
  now += 5s;
  EXPECT_FALSE(lim.allow("192.168.1.5"));  // refused attempts do not restart the refill
  now += 1s;
  EXPECT_TRUE(lim.allow("192.168.1.5"));
  EXPECT_FALSE(lim.allow("192.168.1.5"));
  // 10 min are worth 100 intervals, but the balance stops at 10, so the eleventh attempt is
  // refused.
  now += 10min;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.allow("192.168.1.5"));  // refills to the burst, no more
  EXPECT_FALSE(lim.allow("192.168.1.5"));
}

TEST(RateLimiter, ClockSetBackCostsNoAttempts) {
  TimePoint now = fromUnixSeconds(1'800'000'000);
  rateLimiter lim(10, 6s, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("192.168.1.5"));
  // The step back makes the elapsed time negative. Counted as it stands, -3600 s at 6 s each would
  // take 600 attempts away instead of leaving the five that remain.
  now -= 1h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("192.168.1.5")) << i;  // what was left, still there
  EXPECT_FALSE(lim.allow("192.168.1.5"));
  now += 6s;
  EXPECT_TRUE(lim.allow("192.168.1.5"));  // and the refill runs on from the new time
}

TEST(RateLimiter, PrunesOnlyPastTenThousandKeysAndOnlyIdleOnes) {
  TimePoint now = fromUnixSeconds(1'800'000'000);
  rateLimiter lim(10, 6s, [&] { return now; });
  // The bound is inclusive, which makes 10001 keys, one past the threshold. All are used at the
  // same instant, so none is idle and all stay.
  for (int i = 0; i <= 10000; ++i) lim.allow("old-" + std::to_string(i));
  EXPECT_EQ(lim.size(), 10001u);
  now += 30s;
  lim.allow("recent");
  EXPECT_EQ(lim.size(), 10002u);  // nothing is 60 s idle yet
  // The old keys are now 61 s idle and "recent" 31 s. Pruning happens during an allow() call,
  // hence the new key before the size is read.
  now += 31s;
  lim.allow("new");
  EXPECT_EQ(lim.size(), 2u);  // the old ones went; "recent" (31 s) stayed
}

Request jsonRequest(std::string contentType, std::string body, bool tooLarge = false) {
  Request r;
  r.method = "POST";
  r.header.set("Content-Type", contentType);
  r.body = std::move(body);
  r.bodyTooLarge = tooLarge;
  return r;
}

TEST(ReadJSON, StrictDecoding) {
  struct Prefs {
    std::string theme;
  };
  // What field() returns is not looked at: finish() alone decides, so both an unknown key and a
  // value of the wrong type have to show up there.
  auto decode = [](const nlohmann::json& v, Prefs& p) {
    ObjectReader rd(v);
    rd.field("theme", p.theme);
    return rd.finish().has_value();
  };
  struct Case {
    std::string type, body;
    bool tooLarge;
    std::string err;  // empty: success
  } cases[] = {
      {"application/json", R"({"theme":"dark"})", false, ""},
      {"application/json; charset=utf-8", R"({"theme":"dark"})", false, ""},
      {"text/plain", R"({"theme":"dark"})", false, "expected a JSON body"},
      {"", R"({"theme":"dark"})", false, "expected a JSON body"},
      {"application/json", R"({"theme":"dark","admin":true})", false, "malformed request"},
      {"application/json", R"({"theme":7})", false, "malformed request"},
      {"application/json", R"({"theme":"dark"} {"theme":"light"})", false, "malformed request"},
      {"application/json", R"({"theme":)", false, "malformed request"},
      {"application/json", "", true, "body too large"},  // answered 413 by writeBodyError
  };
  for (const auto& c : cases) {
    // A new object per case, so that a "dark" left by an earlier row can't pass for a decoded one.
    Prefs p;
    auto r = readJSON(jsonRequest(c.type, c.body, c.tooLarge), p, decode);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(p.theme, "dark");
    } else {
      // ASSERT rather than EXPECT: error() may only be read when there is one, so the test stops
      // here otherwise.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ReadJSON, NestingIsLimited) {
  // Inside the largest JSON body cap, and deep enough that copying the value recursively
  // would overflow the stack.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  nlohmann::json v;
  // The callback accepts anything, so the refusal must come from readJSON itself, and before the
  // callback runs: its assignment is the recursive copy. The text is 60000 bytes, under the 65536
  // cap.
  auto r = readJSON(jsonRequest("application/json", deep), v, [](const nlohmann::json& in, nlohmann::json& out) {
    out = in;
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed request");
}

TEST(Helpers, PathIDClientIPAndBodyCaps) {
  Request r;
  // A wanted 0 stands for "no id", through value_or(0). The last value is 2^63, one more than a
  // signed 64-bit integer holds, and must be refused rather than wrap round.
  for (auto [v, want] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"42", 42}, {"+7", 7}, {"0", 0}, {"-3", 0}, {"4x", 0}, {"", 0}, {"9223372036854775808", 0}}) {
    r.params = {{"id", v}};
    EXPECT_EQ(pathID(r).value_or(0), want) << v;
  }
  for (auto [addr, ip] : std::initializer_list<std::pair<const char*, const char*>>{
           {"192.168.1.5:5100", "192.168.1.5"}, {"[fe80::1]:5100", "fe80::1"}, {"192.168.1.5", "192.168.1.5"}}) {
    r.remoteAddr = addr;
    // Any client can send this header, so the address has to come from the connection alone.
    r.header.set("X-Forwarded-For", "10.9.9.9");
    EXPECT_EQ(clientIP(r), ip);
  }
  // 10.5 MiB for an uploaded picture. The cap depends on the method as well as the path: DELETE on
  // the same path gets 16 KiB.
  EXPECT_EQ(bodyLimitFor("POST", "/api/admin/games/7/art/cover"), 11010048u);
  EXPECT_EQ(bodyLimitFor("DELETE", "/api/admin/games/7/art/cover"), 16384u);
  EXPECT_EQ(bodyLimitFor("POST", "/api/stream/start"), 65536u);
  EXPECT_EQ(bodyLimitFor("PUT", "/api/me/prefs"), 65536u);
  EXPECT_EQ(bodyLimitFor("POST", "/api/login"), 16384u);
}

TEST(Helpers, HTTPDatesAndCleanPaths) {
  auto t = fromUnixSeconds(784111777);
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One moment in the three forms. The second has a two-digit year, and 94 must be read as 1994.
  for (auto s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHTTPDate(s), t) << s;
  EXPECT_FALSE(parseHTTPDate("yesterday"));
  // Dates the clock can't hold are no dates, not an overflow.
  for (auto s : {"Fri, 01 Jan 2300 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Sun Nov  6 08:49:37 99999999"})
    EXPECT_FALSE(parseHTTPDate(s)) << s;
  // The accepted side of the limit: a signed 64-bit count of nanoseconds from 1970 ends in 2262,
  // between this date and the refused 2300.
  EXPECT_TRUE(parseHTTPDate("Thu, 01 Jan 2260 00:00:00 GMT"));
  EXPECT_EQ(httpDate(fromUnixSeconds(1'800'000'000)), "Fri, 15 Jan 2027 08:00:00 GMT");

  // The empty segment and "." are dropped, and ".." takes "c" with it. In the next line ".." has
  // nothing left to remove at the root and simply disappears.
  EXPECT_EQ(cleanPath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(cleanPath(""), "/");
}

TEST(Helpers, ContentSecurityPolicy) {
  EXPECT_EQ(contentSecurityPolicy(""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
            "frame-ancestors 'none'");
  // The search text includes the closing "; ", which proves that nothing else follows in
  // connect-src.
  EXPECT_NE(contentSecurityPolicy("hp.example.net").find("connect-src 'self' https://*.hp.example.net:*; "),
            std::string::npos);
}

}  // namespace
}  // namespace hp::server
