// Coded answers: which coding a client gets, the web app's files as the build compressed
// them, and JSON compressed on the fly, over loopback with a real HTTP client.
#include <gtest/gtest.h>

#include <set>

#include "server/coding_test_util.h"
#include "server/compression.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Each field is parsed once and then asked for a choice with both forms, with gzip alone and with
// none, so a row shows the preference as well as the fallback.
TEST(AcceptedCodings, WeightsRefusalsAndTheStar) {
  struct Case {
    std::string field;
    Coding both;      // with gzip and Brotli at hand
    Coding gzipOnly;  // with gzip alone
  } cases[] = {
      {"", Coding::identity, Coding::identity},
      {"identity", Coding::identity, Coding::identity},
      {"gzip, deflate, br", Coding::br, Coding::gzip},
      {"gzip", Coding::gzip, Coding::gzip},
      {"BR", Coding::br, Coding::identity},
      {"br;q=0, gzip", Coding::gzip, Coding::gzip},
      {"gzip;q=0, br;q=0", Coding::identity, Coding::identity},
      {"gzip;q=0.9, br;q=0.5", Coding::gzip, Coding::gzip},
      {"gzip;q=0.5, br;q=0.5", Coding::br, Coding::gzip},
      {"*", Coding::br, Coding::gzip},
      {"*;q=0", Coding::identity, Coding::identity},
      {"br;q=0, *", Coding::gzip, Coding::gzip},
      {"gzip;q=0.000", Coding::identity, Coding::identity},
      {"gzip;q=0.001", Coding::gzip, Coding::gzip},
      // The first mention counts; unreadable weights allow nothing.
      {"gzip;q=0, gzip", Coding::identity, Coding::identity},
      {"gzip;q=2", Coding::identity, Coding::identity},
      {"gzip;q=abc, br", Coding::br, Coding::identity},
      {"x-gzip", Coding::gzip, Coding::gzip},
      {" gzip ; q=1 ,br ; q = 0.2", Coding::gzip, Coding::gzip},
  };
  for (const auto& c : cases) {
    AcceptedCodings a(c.field);
    EXPECT_EQ(a.choose(true, true), c.both) << c.field;
    EXPECT_EQ(a.choose(true, false), c.gzipOnly) << c.field;
    // Even a client that takes everything gets the plain form when no coded one is at hand.
    EXPECT_EQ(a.choose(false, false), Coding::identity) << c.field;
  }
}

// Builds the three tags of one content, then checks fields against the bare tag. The misses cover
// a longer tag, a shorter one, a missing pair of quotes and a suffix no coding here uses.
TEST(ETags, CodedFormsOfOneContentAllMatch) {
  EXPECT_EQ(etagFor("abc", Coding::identity), "\"abc\"");
  EXPECT_EQ(etagFor("abc", Coding::gzip), "\"abc-gzip\"");
  EXPECT_EQ(etagFor("abc", Coding::br), "\"abc-br\"");
  struct Case {
    std::string field;
    bool hit;
  } cases[] = {
      {"\"abc\"", true},       {"\"abc-gzip\"", true},        {"W/\"abc-br\"", true},
      {"\"x\", \"abc\"", true}, {"*", true},                   {"\"abcd\"", false},
      {"\"ab\"", false},        {"abc", false},                {"\"abc-deflate\"", false},
      {"", false},              {"\"other\", W/\"x\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noneMatchHits(c.field, "abc"), c.hit) << c.field;
}

TEST(Compress, RoundTripsThroughTheDecoders) {
  std::string text;
  // The two thousand near-identical objects compress very well, so the quarter-size limits below
  // leave room for encoder differences.
  for (int i = 0; i < 2000; ++i) text += fmt::format("{{\"id\":{},\"title\":\"Game {}\"}},", i, i * 7);
  auto gz = gzipCompress(text, 6);
  auto br = brotliCompress(text, 5);
  ASSERT_FALSE(gz.empty());
  ASSERT_FALSE(br.empty());
  EXPECT_LT(gz.size(), text.size() / 4);
  EXPECT_LT(br.size(), text.size() / 4);
  EXPECT_EQ(testing::gunzip(gz), text);
  EXPECT_EQ(testing::unbrotli(br), text);
  // Empty input must still give a complete gzip stream that decodes to nothing.
  EXPECT_EQ(testing::gunzip(gzipCompress("", 12)), "");
}

// A group with one JSON answer of each kind: large, small, and large with a secret in it.
class JSONRoutes final : public RoutesOf<JSONRoutes> {
 public:
  static std::span<const Route<JSONRoutes>> Routes() {
    // The secret rows run the same handler as the large one, so a difference in coding can only
    // come from kSecretAnswer. The POST row names its body cap as well, which checks the flag in
    // that position.
    static constexpr Route<JSONRoutes> rows[] = {
        {"GET /api/test/large", "", &JSONRoutes::large},
        {"GET /api/test/small", "", &JSONRoutes::small},
        {"GET /api/test/secret", "", &JSONRoutes::large, kSecretAnswer},
        {"POST /api/test/secret", "", &JSONRoutes::large, kJSONBodyCapBytes, kSecretAnswer},
    };
    return rows;
  }
  // Public and static so that a test can rebuild the exact body it expects. Two hundred entries of
  // some 46 bytes or more pass nine thousand bytes, far over kCompressMinBytes.
  static nlohmann::json largeValue() {
    auto v = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) v.push_back({{"id", i}, {"token", "s3cr3t"}, {"echo", "chosen text"}});
    return v;
  }

 private:
  void large(ResponseWriter& w, Request&) { writeJSON(w, 200, largeValue()); }
  void small(ResponseWriter& w, Request&) { writeJSON(w, 200, {{"ok", true}}); }
};

// The web app as this build embedded it, and the routes above, behind the real frame.
class Coded : public ::testing::Test {
 protected:
  // The order counts: the routes join the server before its handler is taken, and the base address
  // needs the port, known only once the listener is up. Port 0 lets the system choose a free one,
  // so parallel runs do not collide.
  void SetUp() override {
    web = embeddedWebFiles();
    ServerOptions o;
    o.log = Logger(std::make_shared<MemorySink>(), Level::Debug);
    o.web = web;
    o.hostName = "MyPC";
    srv = Server::New(std::move(o));
    ASSERT_TRUE(srv->add(routes));
    auto h = HttpServer::listen("127.0.0.1:0", srv->Handler(), ListenerOptions{});
    ASSERT_TRUE(h) << h.error().message();
    http = std::move(*h);
    http->serve();
    base = "http://127.0.0.1:" + std::to_string(http->port());
  }
  void TearDown() override {
    // http is still null when an assertion in SetUp stopped early, and TearDown runs even then.
    // The five seconds keep a stuck connection from hanging the run.
    if (http) (void)http->shutdown(Context::background().withTimeout(5s));
  }
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return testing::get(base + path, std::move(headers));
  }
  Reply call(const std::string& method, const std::string& path, std::vector<std::string> headers) {
    testing::Call c;
    c.method = method;
    c.url = base + path;
    c.headers = std::move(headers);
    c.sendBody = method == "POST";
    return testing::request(c);
  }

  std::shared_ptr<const WebFiles> web;
  // Members are destroyed in reverse order, so the listener goes first, then the server, then
  // these routes. Keep routes declared above srv.
  JSONRoutes routes;
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::string base;
};

// Finds the assets through index.html, then asks for each page and asset under six Accept-Encoding
// values and compares the decoded body with the embedded file. Ranges and HEAD are tried on the
// largest asset alone.
TEST_F(Coded, WebFilesAsTheBuildCompressedThem) {
  if (!web) GTEST_SKIP() << "this build embedded no web app (web/dist was not built)";
  const WebFile* index = web->find("index.html");
  ASSERT_NE(index, nullptr);
  // index.html names its hashed assets; every one of them must come out whole in each form.
  std::vector<std::string> assets;
  // Each hit is cut from "/assets/" up to the closing quote. The step of one moves past the hit,
  // or find would return the same place forever.
  for (std::size_t at = 0; (at = index->data.find("/assets/", at)) != std::string_view::npos; ++at) {
    auto end = index->data.find('"', at);
    if (end != std::string_view::npos) assets.emplace_back(index->data.substr(at, end - at));
  }
  ASSERT_FALSE(assets.empty()) << "index.html names no assets";
  // The largest of them (the script bundle) is the one a phone waits for.
  const WebFile* script = nullptr;
  std::string scriptPath;
  for (const auto& a : assets)
    if (!script || web->find(a.substr(1))->data.size() > script->data.size()) {
      // Files are looked up without the leading slash, so "/assets/x.js" is sought as
      // "assets/x.js".
      script = web->find(a.substr(1));
      scriptPath = a;
    }
  ASSERT_NE(script, nullptr) << scriptPath;
  // Both coded forms must exist, or the coding checks below would fail for want of a file rather
  // than through a wrong choice.
  ASSERT_FALSE(script->gzip.empty());
  ASSERT_FALSE(script->br.empty());
  EXPECT_LT(script->br.size(), script->data.size() / 2) << "Brotli at its best on a script";

  // "/settings/household" is a page address inside the app, not a file; it must answer with
  // index.html, as the root does.
  std::vector<std::string> paths{"/", "/settings/household"};
  paths.insert(paths.end(), assets.begin(), assets.end());
  for (const auto& path : paths) {
    struct Case {
      std::string accept, coding;
    } cases[] = {
        {"", ""}, {"gzip, deflate, br", "br"}, {"gzip", "gzip"}, {"br;q=0, gzip", "gzip"}, {"*;q=0", ""},
        {"deflate", ""},
    };
    std::set<std::string> etags;
    for (const auto& c : cases) {
      std::vector<std::string> h;
      // An empty value sends no header at all, which is the case of a client that never mentions
      // codings.
      if (!c.accept.empty()) h.push_back("Accept-Encoding: " + c.accept);
      auto r = get(path, h);
      ASSERT_EQ(r.status, 200) << path << " " << c.accept;
      EXPECT_EQ(r.header("Content-Encoding"), c.coding) << path << " " << c.accept;
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << path;
      const std::string file = path.starts_with("/assets/") ? path.substr(1) : "index.html";
      EXPECT_EQ(testing::decoded(c.coding, r.body), std::string(web->find(file)->data)) << path << " " << c.accept;
      // An asset's name changes with its content, so it may be kept for a year (31536000 seconds
      // is 365 days). index.html keeps its name and has to be checked again each time.
      if (path.starts_with("/assets/"))
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << path;
      else
        EXPECT_EQ(r.header("Cache-Control"), "no-cache") << path;
      // Each form has its own tag, and any of them revalidates the content.
      ASSERT_FALSE(r.header("ETag").empty()) << path;
      etags.insert(r.header("ETag"));
      // Always asks for Brotli, whichever form the tag came from, so the plain and gzip tags must
      // also bring a 304.
      auto again = get(path, {"If-None-Match: " + r.header("ETag"), "Accept-Encoding: br"});
      EXPECT_EQ(again.status, 304) << path << " " << c.accept;
      EXPECT_EQ(again.body, "");
    }
    // The six requests give plain three times, gzip twice and Brotli once; the set folds them into
    // three tags. Fewer would mean two forms share one.
    EXPECT_EQ(etags.size(), 3u) << path << ": plain, gzip and br";
  }

  // A range counts bytes of the plain script, whatever the client takes.
  auto r = get(scriptPath, {"Accept-Encoding: br, gzip", "Range: bytes=10-19"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Encoding"), "");
  // Both ends of a byte range are included, so 10-19 is ten bytes.
  EXPECT_EQ(r.body, std::string(script->data.substr(10, 10)));
  EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes 10-19/{}", script->data.size()));
  // If-Range with the plain form's tag keeps the range; with a coded form's it is the whole file.
  const std::string plainTag = get(scriptPath).header("ETag");
  r = get(scriptPath, {"Accept-Encoding: br", "Range: bytes=0-3", "If-Range: " + plainTag});
  EXPECT_EQ(r.status, 206);
  r = get(scriptPath, {"Range: bytes=0-3", "If-Range: " + get(scriptPath, {"Accept-Encoding: br"}).header("ETag")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(script->data));
  // HEAD tells the length of the form it would send.
  auto head = call("HEAD", scriptPath, {"Accept-Encoding: br"});
  EXPECT_EQ(head.header("Content-Length"), std::to_string(script->br.size()));
}

// Compares coding, Vary and decoded body for each row. Only gzip is made on the fly, so a client
// that takes Brotli but refuses gzip gets plain JSON, still with Vary.
TEST_F(Coded, JSONCompressedOnTheFlyExceptWithSecrets) {
  // The newline belongs to the expected body: the JSON answers end with one, as the small case
  // below shows too.
  const std::string plain = JSONRoutes::largeValue().dump() + "\n";
  ASSERT_GT(plain.size(), kCompressMinBytes);
  struct Case {
    std::string method, path, accept;
    std::string coding, vary;
  } cases[] = {
      {"GET", "/api/test/large", "gzip, deflate, br", "gzip", "Accept-Encoding"},
      {"GET", "/api/test/large", "gzip", "gzip", "Accept-Encoding"},
      {"GET", "/api/test/large", "", "", "Accept-Encoding"},
      {"GET", "/api/test/large", "gzip;q=0, br", "", "Accept-Encoding"},
      {"GET", "/api/test/small", "gzip", "", ""},
      {"GET", "/api/test/secret", "gzip, br", "", ""},
      {"POST", "/api/test/secret", "gzip, br", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h{"X-Hearthplay: 1"};
    if (!c.accept.empty()) h.push_back("Accept-Encoding: " + c.accept);
    auto r = call(c.method, c.path, h);
    ASSERT_EQ(r.status, 200) << c.path << " " << c.accept;
    EXPECT_EQ(r.header("Content-Encoding"), c.coding) << c.method << " " << c.path << " " << c.accept;
    EXPECT_EQ(r.header("Vary"), c.vary) << c.method << " " << c.path << " " << c.accept;
    auto body = testing::decoded(c.coding, r.body);
    // Stops here when the body did not decode, because the next line dereferences the result.
    ASSERT_TRUE(body) << c.path;
    EXPECT_EQ(*body, c.path == "/api/test/small" ? "{\"ok\":true}\n" : plain) << c.path << " " << c.accept;
    if (!c.coding.empty()) {
      // Checks the size on the wire, so a coding header on a barely smaller body would not pass.
      EXPECT_LT(r.body.size(), plain.size() / 4);
    }
  }
}

}  // namespace
}  // namespace hp::server
