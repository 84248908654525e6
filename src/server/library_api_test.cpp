// The library endpoints over loopback: the real server, account service and library service
// on a fresh database, with a fake Steam folder as the installed games.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/test_util.h"
#include "core/json.h"
#include "library/library.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/api_test_util.h"
#include "server/coding_test_util.h"
#include "server/testclient.h"
#include "store/store.h"
#include "store/test_util.h"

namespace hp::server::testing {
namespace {

using namespace std::chrono_literals;
using store::testing::Rows;

// Drives the library's HTTP interface as an admin, a member and a restricted profile. A test
// usually scans the fake Steam folder first, which fills a map from title to game id, then changes
// something through the API or directly in the services, and checks what each session gets back.
// The audit checks read the database file itself, so they don't depend on an endpoint. The later
// fixture builds on the first and adds more games, compressed answers and conditional requests.
void writeText(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << p;
}

class LibraryAPI : public ApiTest {
 protected:
  // The library has to exist before serve, which gets a bare pointer to it, and the server has to
  // run before people are added. The restricted profile's id is kept as well as its session,
  // because tests change its allowed collections by id.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openAccounts());
    // The first value is the Steam app id, not the id the API uses; tests take the latter from ids
    // after a scan.
    openLibrary({{"10", "Alpha"}, {"20", "Beta"}, {"30", "Gamma"}});

    ServerOptions o;
    o.library = lib.get();
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("test"));
    memberSession = person("member", "mel").second;
    std::tie(kidID, kidSession) = person("restricted", "kid");
  }

  // Titles of a list answer, in the order sent.
  std::vector<std::string> titles(const std::string& path, const std::string& session) {
    // The status is checked without stopping, so the body is printed and the caller still gets a
    // list to compare.
    auto r = call("GET", path, session);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    std::vector<std::string> out;
    auto v = json(r);
    EXPECT_TRUE(v.is_array()) << r.body;
    for (const auto& g : v) out.push_back(g.value("title", ""));
    return out;
  }
  // Expects exactly the fixture's three games; tests that add more use rescan instead. It also
  // fills ids, so it has to run before a test looks up a title there: operator[] on a missing
  // title would quietly give 0.
  void scan() {
    auto r = call("POST", "/api/admin/library/scan", adminSession);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json(r);
    EXPECT_EQ(v["total"], 3);
    EXPECT_EQ(v["stores"]["steam"]["games"], 3);
    auto games = lib->Games(ctx, true, std::nullopt);
    ASSERT_TRUE(games);
    for (const auto& g : *games) ids[g.Title] = g.ID;
  }
  // Reads rows in the order they were written, with every column as text, so ids are compared as
  // strings. The filter leaves out events such as logins, which the fixture's own setup may cause.
  Rows audit() const {
    return store::testing::raw(dir.path / "hearthplay.db",
                               "SELECT user_id, event, detail FROM audit_log WHERE event LIKE 'game.%' ORDER BY id");
  }

  std::int64_t kidID = 0;
  std::string memberSession, kidSession;
  std::map<std::string, std::int64_t> ids;
};

TEST_F(LibraryAPI, EachRoleSeesItsOwnView) {
  // Asked before the admin's scan, so the empty list on the next request also shows that the
  // refused scan found nothing.
  EXPECT_EQ(call("POST", "/api/admin/library/scan", memberSession).status, 403);
  // Before any scan the list is an empty array, never null.
  EXPECT_EQ(call("GET", "/api/games", memberSession).body, "[]\n");
  scan();
  ASSERT_EQ(call("PUT", fmt::format("/api/admin/games/{}", ids["Beta"]), adminSession, R"({"hidden": true})").status,
            200);

  const std::vector<std::string> all{"Alpha", "Beta", "Gamma"}, shown{"Alpha", "Gamma"}, none{};
  // The hidden flag counts for an admin alone and must be exactly "1"; "true" is ignored. When it
  // is repeated the first value decides, so hidden=1&hidden=0 shows everything and
  // hidden=0&hidden=1 does not. The restricted profile has no collections yet and sees nothing.
  struct Case {
    std::string who, session, path;
    std::vector<std::string> want;
  } cases[] = {
      {"admin", adminSession, "/api/games", shown},
      {"admin", adminSession, "/api/games?hidden=1", all},
      {"admin", adminSession, "/api/games?x=2&hidden=1&hidden=0", all},
      {"admin", adminSession, "/api/games?hidden=true", shown},
      {"admin", adminSession, "/api/games?hidden=0&hidden=1", shown},
      {"member", memberSession, "/api/games?hidden=1", shown},
      {"restricted", kidSession, "/api/games", none},
      {"restricted", kidSession, "/api/games?hidden=1", none},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(c.path, c.session), c.want) << c.who << " " << c.path;

  // One game: a hidden one only for an admin, nothing at all for a profile without collections.
  struct One {
    // A game outside the asker's view gives 404 and not 403, so the answer doesn't tell that the
    // game exists.
    std::string who, session, game;
    long status;
  } one[] = {
      {"admin", adminSession, "Beta", 200},   {"member", memberSession, "Beta", 404},
      {"member", memberSession, "Alpha", 200}, {"restricted", kidSession, "Alpha", 404},
  };
  for (const auto& c : one) {
    auto r = call("GET", fmt::format("/api/games/{}", ids[c.game]), c.session);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.game << " " << r.body;
    if (c.status == 404) EXPECT_EQ(errorText(r), "game not found");
    else EXPECT_EQ(json(r)["title"], c.game);
  }
  // A well-formed id that no game has is 404; the ids below can't be game ids at all and give 400.
  EXPECT_EQ(call("GET", "/api/games/424242", adminSession).status, 404);
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so it must be refused and
  // not wrap round.
  for (auto bad : {"0", "-3", "abc", "9223372036854775808", "1.5"}) {
    auto r = call("GET", fmt::format("/api/games/{}", bad), memberSession);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorText(r), "bad game id") << bad;
  }

  // Allowed collections narrow the view; hidden games stay out of it.
  auto coll = st->CreateCollection(ctx, "Kids");
  ASSERT_TRUE(coll);
  ASSERT_TRUE(st->AddToCollection(ctx, coll->ID, ids["Alpha"]));
  // Beta is still hidden from the start of the test. Being in an allowed collection doesn't bring
  // it back, which is why the kid's list below holds Alpha alone.
  ASSERT_TRUE(st->AddToCollection(ctx, coll->ID, ids["Beta"]));
  ASSERT_TRUE(accounts->SetAllowedCollections(ctx, adminID, kidID, {coll->ID}));
  EXPECT_EQ(titles("/api/games", kidSession), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(call("GET", fmt::format("/api/games/{}", ids["Alpha"]), kidSession).status, 200);
  EXPECT_EQ(call("GET", fmt::format("/api/games/{}", ids["Gamma"]), kidSession).status, 404);

  // No session at all is 401, unlike the 403 a signed-in member gets for an admin route.
  EXPECT_EQ(call("GET", "/api/games", "").status, 401);
}

TEST_F(LibraryAPI, StatusHidesTheHiddenCountFromNonAdmins) {
  scan();
  // Set in the library service directly, since this test is about the status answer and not about
  // the endpoint that hides.
  ASSERT_TRUE(lib->SetHidden(ctx, ids["Gamma"], true));
  // The second value is the hidden count each session should read: 1 for the admin, 0 for the
  // others even though a game is hidden.
  for (auto [session, hidden] : {std::pair{adminSession, 1}, {memberSession, 0}, {kidSession, 0}}) {
    auto r = call("GET", "/api/library/status", session);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json(r);
    EXPECT_EQ(v["hidden"], hidden);
    // The total is the same for everyone and includes the hidden game, even for the restricted
    // profile that sees no games.
    EXPECT_EQ(v["total"], 3);
    // Stores without games are listed with 0 and not left out.
    EXPECT_EQ(v["counts"], nlohmann::json::parse(R"({"steam": 3, "gog": 0, "epic": 0})"));
    EXPECT_EQ(v["scanning"], false);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST_F(LibraryAPI, HideAndShowAreAuditedOnlyWhenTheyHappen) {
  scan();
  const std::string beta = fmt::format("/api/admin/games/{}", ids["Beta"]);
  // The body is optional because sending none is a different mistake from sending an empty object.
  // A null counts as not given, so it ends as "nothing to change", while a wrong type, an unknown
  // key beside a good one, an array or broken JSON is malformed.
  struct Bad {
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string error;
  } bad[] = {
      {beta, "{}", 400, "nothing to change"},
      {beta, R"({"hidden": null})", 400, "nothing to change"},
      {beta, R"({"hidden": "yes"})", 400, "malformed request"},
      {beta, R"({"hidden": true, "title": "x"})", 400, "malformed request"},
      {beta, R"([true])", 400, "malformed request"},
      {beta, R"({"hidden": tru)", 400, "malformed request"},
      {beta, std::nullopt, 400, "expected a JSON body"},
      {"/api/admin/games/x", R"({"hidden": true})", 400, "bad game id"},
      {"/api/admin/games/424242", R"({"hidden": true})", 404, "game not found"},
  };
  for (const auto& c : bad) {
    auto r = call("PUT", c.path, adminSession, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.value_or("(none)");
    EXPECT_EQ(errorText(r), c.error) << c.path << " " << c.body.value_or("(none)");
  }
  EXPECT_EQ(call("PUT", beta, memberSession, R"({"hidden": true})").status, 403);
  // None of the refusals above may leave a trace: no audit row, and the list below still has all
  // three games.
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(titles("/api/games", memberSession), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

  auto hide = call("PUT", beta, adminSession, R"({"hidden": true})");
  ASSERT_EQ(hide.status, 200) << hide.body;
  // The answer is the game after the change, so a client can update its copy without asking again.
  EXPECT_EQ(json(hide)["hidden"], true);
  EXPECT_EQ(json(hide)["id"], ids["Beta"]);
  EXPECT_EQ(titles("/api/games", memberSession), (std::vector<std::string>{"Alpha", "Gamma"}));

  auto show = call("PUT", beta, adminSession, R"({"hidden": false})");
  ASSERT_EQ(show.status, 200) << show.body;
  EXPECT_EQ(json(show)["hidden"], false);
  EXPECT_EQ(titles("/api/games", memberSession), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

  const std::string admin = std::to_string(adminID), detail = std::to_string(ids["Beta"]);
  // One row for each change that happened, naming the admin who made it and the game. Checked
  // before the next hide, which isn't part of this expectation.
  EXPECT_EQ(audit(), (Rows{{admin, "game.hide", detail}, {admin, "game.show", detail}}));

  // Hidden games stay hidden across a rescan.
  ASSERT_EQ(call("PUT", beta, adminSession, R"({"hidden": true})").status, 200);
  // Moves the test clock on, so the second scan runs at a later time than the first.
  clock += 300;
  // Still expects a total of three, so it also shows that hidden games stay in the count.
  scan();
  EXPECT_EQ(titles("/api/games", memberSession), (std::vector<std::string>{"Alpha", "Gamma"}));
}

TEST_F(LibraryAPI, ArtLinksAndPictures) {
  scan();
  const std::int64_t id = ids["Alpha"];
  // The length 8 takes exactly the PNG signature. In the JPEG text the space ends the last hex
  // escape; a hex digit straight after it would be read as part of the escape.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pretend picture data", jpg = "\xff\xd8\xff jpeg";
  // Pictures lie in a folder named after the game's id. Writing the files isn't enough: SetGameArt
  // records which file belongs to which kind, and its time becomes the v in the links.
  writeText(lib->artDir() / std::to_string(id) / "cover.png", png);
  writeText(lib->artDir() / std::to_string(id) / "hero.jpg", jpg);
  ASSERT_TRUE(st->SetGameArt(ctx, id, R"({"cover": "cover.png", "hero": "hero.jpg"})", 1'800'000'123));

  auto g = call("GET", fmt::format("/api/games/{}", id), memberSession);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(json(g)["art"], (nlohmann::json{{"cover", fmt::format("/api/games/{}/art/cover?v=1800000123", id)},
                                            {"hero", fmt::format("/api/games/{}/art/hero?v=1800000123", id)}}));
  auto list = call("GET", "/api/games", memberSession);
  for (const auto& item : json(list)) {
    if (item["id"] == id) EXPECT_EQ(item["art"], json(g)["art"]);
    else EXPECT_EQ(item["art"], nlohmann::json::object()) << item;
  }

  // A versioned link may be kept for a year; a bare one is checked every time.
  const std::string cover = json(g)["art"]["cover"];
  auto r = call("GET", cover, memberSession);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=31536000, immutable");
  // Kept for the conditional requests below, which send the server's own values back.
  const std::string lastModified = r.header("Last-Modified");
  EXPECT_FALSE(lastModified.empty());
  const std::string etag = r.header("ETag");
  EXPECT_FALSE(etag.empty());

  // An empty v counts as a bare link, while any other value, even one that isn't the current time,
  // gets the long lifetime. Ranges include both ends, so bytes=1-3 is three bytes, the letters PNG
  // of the signature. A 304 has no body and no content type but keeps its cache rule.
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string contentType, cacheControl, body;
  } cases[] = {
      {fmt::format("/api/games/{}/art/cover", id), {}, 200, "image/png", "private, no-cache", png},
      {fmt::format("/api/games/{}/art/cover?v=", id), {}, 200, "image/png", "private, no-cache", png},
      {fmt::format("/api/games/{}/art/hero?v=7", id), {}, 200, "image/jpeg", "private, max-age=31536000, immutable", jpg},
      {fmt::format("/api/games/{}/art/cover", id), {"If-Modified-Since: " + lastModified}, 304, "",
       "private, no-cache", ""},
      {fmt::format("/api/games/{}/art/cover?v=1", id), {"Range: bytes=1-3"}, 206, "image/png",
       "private, max-age=31536000, immutable", png.substr(1, 3)},
      {cover, {"If-None-Match: " + etag}, 304, "", "private, max-age=31536000, immutable", ""},
      {cover, {"If-None-Match: \"another picture\""}, 200, "image/png", "private, max-age=31536000, immutable", png},
      // The tag wins over the date when a client sends both.
      {cover, {"If-None-Match: \"another picture\"", "If-Modified-Since: " + lastModified}, 200, "image/png",
       "private, max-age=31536000, immutable", png},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.path, memberSession, std::nullopt, c.headers);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.header("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(a.header("Cache-Control"), c.cacheControl) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }

  // Kinds without a picture and kinds that do not exist.
  for (auto kind : {"wide", "banner"}) {
    // The first is a kind the API knows but this game lacks; the second is no kind at all. Both
    // give the same status.
    auto a = call("GET", fmt::format("/api/games/{}/art/{}", id, kind), memberSession);
    EXPECT_EQ(a.status, 404) << kind;
  }
  EXPECT_EQ(errorText(call("GET", fmt::format("/api/games/{}/art/wide", id), memberSession)), "game not found");
  EXPECT_EQ(errorText(call("GET", "/api/games/x/art/cover", memberSession)), "bad game id");
  // Outside the user's view a picture does not exist either.
  EXPECT_EQ(call("GET", cover, kidSession).status, 404);
  // Hiding the game takes its picture away from the member at once, while the admin can still
  // fetch it through the same link.
  ASSERT_TRUE(lib->SetHidden(ctx, id, true));
  EXPECT_EQ(call("GET", cover, memberSession).status, 404);
  EXPECT_EQ(call("GET", cover, adminSession).status, 200);

  // New pictures make new links.
  ASSERT_TRUE(st->SetGameArt(ctx, id, R"({"cover": "cover.png"})", 1'800'000'999));
  auto again = call("GET", fmt::format("/api/games/{}", id), adminSession);
  EXPECT_EQ(json(again)["art"],
            (nlohmann::json{{"cover", fmt::format("/api/games/{}/art/cover?v=1800000999", id)}}));
}

TEST_F(LibraryAPI, CollectionsForEachRoleAndTheirChanges) {
  scan();
  auto make = [&](const std::string& body) { return call("POST", "/api/admin/collections", adminSession, body); };
  EXPECT_EQ(call("POST", "/api/admin/collections", memberSession, R"({"name":"X"})").status, 403);
  auto kids = make(R"({"name":"  Kids  "})");
  ASSERT_EQ(kids.status, 200) << kids.body;
  // Spaces round the name are dropped before it is stored.
  EXPECT_EQ(json(kids)["name"], "Kids");
  // A new collection answers with an empty array, so clients needn't handle a missing list.
  EXPECT_EQ(json(kids)["gameIds"], nlohmann::json::array());
  const std::int64_t kidsID = json(kids)["id"];
  const std::int64_t emptyID = json(make(R"({"name":"Empty"})"))["id"];
  // PUT puts game g into collection c and DELETE takes it out; just the status matters, 204 when
  // it worked.
  auto member = [&](const char* method, std::int64_t c, std::int64_t g) {
    return call(method, fmt::format("/api/admin/collections/{}/games/{}", c, g), adminSession).status;
  };
  EXPECT_EQ(member("PUT", kidsID, ids["Beta"]), 204);
  EXPECT_EQ(member("PUT", kidsID, ids["Gamma"]), 204);
  // Hidden after it joined the collection, so Kids now holds one visible and one hidden game.
  ASSERT_EQ(call("PUT", fmt::format("/api/admin/games/{}", ids["Gamma"]), adminSession, R"({"hidden": true})").status,
            200);
  ASSERT_TRUE(accounts->SetAllowedCollections(ctx, adminID, kidID, std::vector<std::int64_t>{kidsID}));

  // Each sees the collections holding games they may see, reduced to those games.
  auto list = [&](const std::string& session) {
    auto r = call("GET", "/api/collections", session);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  };
  auto col = [](std::int64_t id, const char* name, std::vector<std::int64_t> games) {
    return nlohmann::json{{"id", id}, {"name", name}, {"gameIds", games}};
  };
  // The admin sees the hidden Gamma and the empty collection. The others get Kids with Beta alone,
  // and Empty is left out for them because it holds nothing they may see.
  EXPECT_EQ(list(adminSession), nlohmann::json::array({col(kidsID, "Kids", {ids["Beta"], ids["Gamma"]}),
                                                        col(emptyID, "Empty", {})}));
  EXPECT_EQ(list(memberSession), nlohmann::json::array({col(kidsID, "Kids", {ids["Beta"]})}));
  EXPECT_EQ(list(kidSession), nlohmann::json::array({col(kidsID, "Kids", {ids["Beta"]})}));
  EXPECT_EQ(titles("/api/games", kidSession), std::vector<std::string>{"Beta"});

  // Refusals, each with its own text; none of them is audited.
  struct Case {
    std::string method, path, body;
    long status;
    std::string error;
  } cases[] = {
      {"POST", "/api/admin/collections", R"({"name":" "})", 400, "give the collection a name of up to 40 letters"},
      {"POST", "/api/admin/collections", R"({"name":"x","extra":1})", 400, "malformed request"},
      {"PUT", "/api/admin/collections/abc", R"({"name":"x"})", 400, "bad collection id"},
      {"PUT", "/api/admin/collections/999", R"({"name":"x"})", 404, "game not found"},
      {"DELETE", "/api/admin/collections/0", "", 400, "bad collection id"},
      {"DELETE", "/api/admin/collections/999", "", 404, "game not found"},
      {"PUT", fmt::format("/api/admin/collections/{}/games/x", kidsID), "", 400, "bad id"},
      {"PUT", fmt::format("/api/admin/collections/{}/games/999", kidsID), "", 404, "game not found"},
      {"PUT", "/api/admin/collections/order", fmt::format(R"({{"ids":[{}]}})", kidsID), 400,
       "that isn't the list of collections"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, adminSession, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(errorText(r), c.error) << c.method << " " << c.path;
  }

  auto renamed = call("PUT", fmt::format("/api/admin/collections/{}", emptyID), adminSession, R"({"name":" Later "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // A rename answers with the id and the new name, without the games.
  EXPECT_EQ(json(renamed), (nlohmann::json{{"id", emptyID}, {"name", "Later"}}));
  // The word order in the path must reach its own route; taken as a collection id it would be
  // refused, as abc is above.
  EXPECT_EQ(call("PUT", "/api/admin/collections/order", adminSession,
                 fmt::format(R"({{"ids":[{},{}]}})", emptyID, kidsID)).status, 204);
  // A hidden game can be taken out of a collection like any other.
  EXPECT_EQ(member("DELETE", kidsID, ids["Gamma"]), 204);
  EXPECT_EQ(call("DELETE", fmt::format("/api/admin/collections/{}", emptyID), adminSession).status, 204);
  EXPECT_EQ(list(adminSession), nlohmann::json::array({col(kidsID, "Kids", {ids["Beta"]})}));

  auto events = store::testing::raw(dir.path / "hearthplay.db",
                                    "SELECT event, detail FROM audit_log WHERE event LIKE 'collection.%' ORDER BY id");
  // Creation records the name, adding and removing record "collection/game", and renaming and
  // deleting record the id. The new order leaves no row under this prefix, and neither do the
  // refused requests.
  EXPECT_EQ(events, (Rows{{"collection.create", "Kids"},
                          {"collection.create", "Empty"},
                          {"collection.add", fmt::format("{}/{}", kidsID, ids["Beta"])},
                          {"collection.add", fmt::format("{}/{}", kidsID, ids["Gamma"])},
                          {"collection.rename", std::to_string(emptyID)},
                          {"collection.remove", fmt::format("{}/{}", kidsID, ids["Gamma"])},
                          {"collection.delete", std::to_string(emptyID)}}));
}

// The game list as phones fetch it: coded for the client, tagged, and answered 304 while the
// catalog is what the phone already has.
class GameListAPI : public LibraryAPI {
 protected:
  // Steam games beside the fixture's three, so that the list is worth compressing.
  void addGames(int first, int n) {
    // One manifest file per game, where a scan looks for installed games. The doubled braces come
    // out as single ones after formatting. Callers start at 100 or higher, clear of the fixture's
    // 10, 20 and 30.
    for (int i = first; i < first + n; ++i)
      std::ofstream(steamDir / "steamapps" / fmt::format("appmanifest_{}.acf", i))
          << fmt::format(R"("AppState" {{ "appid" "{}" "name" "Game {}" "StateFlags" "4" }})", i, i);
  }
  // Like scan but without its fixed total of three, so it suits a test that has added games. New
  // titles join ids and known ones are written again.
  void rescan() {
    auto r = call("POST", "/api/admin/library/scan", adminSession);
    ASSERT_EQ(r.status, 200) << r.body;
    auto games = lib->Games(ctx, true, std::nullopt);
    ASSERT_TRUE(games);
    for (const auto& g : *games) ids[g.Title] = g.ID;
  }
  Reply games(const std::string& session, std::vector<std::string> headers = {}, const std::string& path = "/api/games") {
    return call("GET", path, session, std::nullopt, std::move(headers));
  }
  // Titles of a list answer in any coding.
  static std::vector<std::string> titlesOf(const Reply& r) {
    std::vector<std::string> out;
    // Undoes the coding named in the answer's own header. If that fails, the empty text fails to
    // parse as well, so the test reports it and gets an empty list back.
    auto body = decoded(r.header("Content-Encoding"), r.body);
    EXPECT_TRUE(body) << r.header("Content-Encoding");
    auto v = parseJSON(body.value_or(""));
    EXPECT_TRUE(v && v->is_array()) << r.body;
    if (v && v->is_array())
      for (const auto& g : *v) out.push_back(g.value("title", ""));
    return out;
  }
};

TEST_F(GameListAPI, CodedTaggedAndRevalidated) {
  // Forty and the fixture's three make the 43 checked below, all with similar text, which
  // compresses well.
  addGames(100, 40);
  ASSERT_NO_FATAL_FAILURE(rescan());
  // The uncoded body that every coded answer has to decode to.
  auto plain = games(memberSession);
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(json(plain).size(), 43u);
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.header("Cache-Control"), "private, no-cache") << "kept, and asked again every time";

  // With both on offer br wins over gzip, and q=0 refuses a coding, so the last case gets the
  // plain form.
  struct Case {
    std::string accept, coding;
  } cases[] = {{"", ""}, {"gzip, deflate, br", "br"}, {"gzip", "gzip"}, {"gzip;q=0, br;q=0", ""}};
  std::map<std::string, std::string> tagOf;  // coding -> ETag
  for (const auto& c : cases) {
    auto r = games(memberSession, {"Accept-Encoding: " + c.accept});
    ASSERT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.header("Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(decoded(c.coding, r.body), plain.body) << c.accept;
    if (!c.coding.empty()) {
      // The bound is loose; it shows that the body was really compressed and not just labelled.
      EXPECT_LT(r.body.size(), plain.body.size() / 3) << c.accept;
    }
    ASSERT_FALSE(r.header("ETag").empty());
    tagOf[c.coding] = r.header("ETag");
  }
  // Four cases but three codings: the first and the last both get the plain form and share a key.
  EXPECT_EQ(tagOf.size(), 3u);
  EXPECT_NE(tagOf["br"], tagOf["gzip"]);

  // The phone's tag, whichever form it holds, answers 304 with nothing in it.
  for (const auto& [coding, tag] : tagOf) {
    auto r = games(memberSession, {"If-None-Match: " + tag, "Accept-Encoding: gzip"});
    // The tag may belong to another coding than the one asked for now, because all forms stand for
    // the same list. The answer names the tag of the form this request would have got, here gzip.
    EXPECT_EQ(r.status, 304) << coding;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("ETag"), tagOf["gzip"]);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  }
  // A scan that finds the same games leaves the phone's copy good, even in a new run of the
  // catalog's numbering.
  ASSERT_NO_FATAL_FAILURE(rescan());
  // The tag follows what the list says and not how often it was scanned; otherwise every scan
  // would make phones fetch everything again.
  EXPECT_EQ(games(memberSession, {"If-None-Match: " + tagOf[""]}).status, 304);

  // Each change is a new list with a new tag.
  const std::vector<std::function<void()>> changes = {
      [&] {
        addGames(500, 1);
        rescan();
      },
      [&] { ASSERT_TRUE(lib->SetHidden(ctx, ids["Game 500"], true)); },
      [&] { ASSERT_TRUE(lib->SetTitle(ctx, ids["Alpha"], "Alpha Remastered")); },
  };
  // One entry for each change, holding the titles that must be in the list afterwards. Hiding has
  // nothing to look for, so its check is the absence tested in the loop.
  const std::vector<std::vector<std::string>> expected = {{"Game 500"}, {}, {"Alpha Remastered"}};
  std::string tag = tagOf["br"];
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The order matters: the second change hides the game that the first one adds and whose id its
    // rescan stores.
    changes[i]();
    // Sends the tag from before the change. A 304 here would leave the phone with an outdated
    // list.
    auto r = games(memberSession, {"If-None-Match: " + tag, "Accept-Encoding: br"});
    ASSERT_EQ(r.status, 200) << "change " << i;
    auto titles = titlesOf(r);
    for (const auto& t : expected[i]) EXPECT_NE(std::find(titles.begin(), titles.end(), t), titles.end()) << t;
    if (i == 1) {
      EXPECT_EQ(std::find(titles.begin(), titles.end(), "Game 500"), titles.end()) << "hidden";
    }
    EXPECT_NE(r.header("ETag"), tag);
    tag = r.header("ETag");
    // The fresh tag must hold at once, which shows that a change makes one new tag and not a new
    // one on every request.
    EXPECT_EQ(games(memberSession, {"If-None-Match: " + tag, "Accept-Encoding: br"}).status, 304);
  }
}

TEST_F(GameListAPI, EachViewGetsOnlyItsOwnList) {
  scan();
  auto coll = lib->CreateCollection(ctx, "Kids");
  ASSERT_TRUE(coll);
  ASSERT_TRUE(lib->AddToCollection(ctx, coll->ID, ids["Alpha"]));
  ASSERT_TRUE(accounts->SetAllowedCollections(ctx, adminID, kidID, std::vector<std::int64_t>{coll->ID}));
  const std::string otherKid = person("restricted", "tot").second;  // no collections at all
  // Hidden before any list is fetched, so the views differ: the admin who asks for hidden games is
  // the only one to see Gamma.
  ASSERT_TRUE(lib->SetHidden(ctx, ids["Gamma"], true));

  using Titles = std::vector<std::string>;
  // The order mixes wide and narrow views, so a list kept from one request and handed to the wrong
  // person would show in the next.
  struct Case {
    std::string who, session, path;
    Titles want;
  } cases[] = {
      {"member", memberSession, "/api/games", {"Alpha", "Beta"}},
      {"kid", kidSession, "/api/games", {"Alpha"}},
      {"admin with hidden", adminSession, "/api/games?hidden=1", {"Alpha", "Beta", "Gamma"}},
      {"other kid", otherKid, "/api/games", {}},
      {"admin", adminSession, "/api/games", {"Alpha", "Beta"}},
  };
  std::map<std::string, std::string> tags;
  // Twice round, so that every view is also answered from what the others left behind.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      // Each coding is tried for each view, since a compressed form could be mixed up even where
      // the plain one is right.
      for (auto accept : {"br", "gzip", ""}) {
        auto r = games(c.session, {std::string("Accept-Encoding: ") + accept}, c.path);
        ASSERT_EQ(r.status, 200) << c.who;
        EXPECT_EQ(titlesOf(r), c.want) << c.who << " round " << round << " " << accept;
        // One tag per view, all for the same coding, so that the comparison below differs in the
        // view alone.
        if (std::string_view(accept) == "br") tags[c.who] = r.header("ETag");
      }
    }

  // Another view's tag is no proof of having this view's list.
  for (const auto& c : cases)
    for (const auto& [who, tag] : tags) {
      // A view's own tag is skipped, and so are member and admin against each other: without
      // hidden games they get the same list, so their tags may be equal and a 304 would be right.
      if (who == c.who || (c.want == Titles{"Alpha", "Beta"} && (who == "member" || who == "admin"))) continue;
      auto r = games(c.session, {"If-None-Match: " + tag, "Accept-Encoding: br"}, c.path);
      EXPECT_EQ(r.status, 200) << c.who << " with the tag of " << who;
      EXPECT_EQ(titlesOf(r), c.want) << c.who << " with the tag of " << who;
    }

  // A collection that grows grows the kid's list; one that the kid loses empties it.
  ASSERT_TRUE(lib->AddToCollection(ctx, coll->ID, ids["Beta"]));
  // The tag from before Beta joined must no longer count.
  auto r = games(kidSession, {"If-None-Match: " + tags["kid"]});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(titlesOf(r), (Titles{"Alpha", "Beta"}));
  // An empty list of allowed collections means no games, not all games. The member's list, checked
  // last, is untouched by it.
  ASSERT_TRUE(accounts->SetAllowedCollections(ctx, adminID, kidID, std::vector<std::int64_t>{}));
  EXPECT_EQ(titlesOf(games(kidSession)), Titles{});
  EXPECT_EQ(titlesOf(games(memberSession)), (Titles{"Alpha", "Beta"}));
}

TEST_F(LibraryAPI, RoutesWithSecretsAreNeverCompressed) {
  // Collected from the server's own route table, so the test follows what is really registered.
  std::set<std::string> secret;
  for (const auto& row : srv->routeTable())
    if (row.secretAnswer) secret.insert(row.pattern);
  // Every answer that carries a token, a ticket, a session or a device cookie made for the
  // asker next to what the asker typed.
  const std::set<std::string> want = {
      "POST /api/setup",          "POST /api/login",          "POST /api/invites/{token}/accept",
      "POST /api/me/handoff",     "POST /api/handoff",        "POST /api/admin/invites",
      "POST /api/login/pin",      "POST /api/admin/devices",
      // Two-step codes and passkeys: tickets, the code's secret and picture, recovery codes,
      // ceremony challenges.
      "POST /api/login/2fa",      "POST /api/login/passkey/begin", "POST /api/login/passkey/finish",
      "POST /api/me/2fa/setup",   "GET /api/me/2fa/qr",       "POST /api/me/2fa/enable",
      "POST /api/me/passkeys/begin",
  };
  // Compared as whole sets, so it fails when a listed route loses its mark and also when a newly
  // marked route isn't added to the list above.
  EXPECT_EQ(secret, want);
}

}  // namespace
}  // namespace hp::server::testing
