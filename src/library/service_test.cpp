/*
 * Tests title sorting, the JSON and row conversions, the library service over a real database, and
 * the search for the store clients. The service tests go through Fixture: they write store files
 * into a temporary folder, rescan with a clock that the test controls, and look games up by title,
 * so the catalog is filled by the same path the program uses. The location tests swap in a
 * map-backed registry and their own environment and existence functions, except the Linux one,
 * which calls FindLocations on the real environment. That test and LocalZone change environment
 * variables of the whole process, so they must not run beside other tests in the same process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <tuple>
#include <thread>

#include "core/json.h"
#include "library/scan.h"
#include "core/testing/tempdir.h"
#include "library/test_util.h"
#include "store/store.h"

namespace hp::library {
namespace {

using testing::copyFixture;
using hp::testing::TempDir;
using testing::writeText;

// Covers the edges of article removal: "the" and "a" alone have no space after them and stay,
// "Theatre" and "Another" merely begin with the same letters, and "The A Team" loses only its
// first article. "Ärger" needs lower-casing beyond ASCII.
TEST(Library, SortTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"The Long Road", "long road"}, {"A Quiet Town", "quiet town"}, {"Another", "another"},
      {"  THE  ", "the"},             {"The A Team", "a team"},       {"Ärger", "ärger"},
      {"the", "the"},                 {"a", "a"},                     {"Theatre", "theatre"},
  };
  for (const auto& [title, key] : cases) EXPECT_EQ(SortTitle(title), key) << title;
}

// A process time zone for instants, restored afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor does the same after restoring it.
    tzset();
  }
  ~LocalZone() {
    // A variable that was unset is unset again rather than left empty, which is why old_ is
    // optional.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Library, GameJSON) {
  // A POSIX rule string, so the result doesn't depend on an installed time zone database. Its sign
  // is reversed: CET-1 is one hour ahead of UTC, and summer time runs from the last Sunday of
  // March to the last Sunday of October.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  Game g;
  g.ID = 7;
  g.Store = "steam";
  g.StoreID = "620";
  g.Title = "Portal \xff 2";  // not UTF-8: must still make valid JSON
  g.SizeBytes = 123;
  g.AddedAt = fromUnixSeconds(1700000000);
  g.Launch = {.URI = "steam://rungameid/620", .Via = "Steam"};
  g.LaunchVia = "Steam";
  g.Meta.Developer = "Valve";
  g.InstallDir = "/games/portal";
  g.Art = {"cover"};
  const auto j = toJSON(g);
  // The whole object is compared, so an extra member would fail the test: the install folder, the
  // launch details and the art list must not appear. 1700000000 is 22:13:20 UTC, shown with the
  // winter offset as 23:13:20+01:00, while the zero instant is written in UTC whatever the zone.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id": 7, "store": "steam", "storeId": "620", "title": "Portal \ufffd 2",
      "sizeBytes": 123, "hidden": false, "addedAt": "2023-11-14T23:13:20+01:00",
      "lastPlayed": "0001-01-01T00:00:00Z", "launchVia": "Steam", "meta": {"developer": "Valve"}})"));
  // dump throws on text that isn't UTF-8, so this shows that the stray byte in the title was
  // replaced.
  EXPECT_NO_THROW(j.dump());

  // An instant in July gets the summer offset, +02:00. The fraction is written without trailing
  // zeros: 250 ms gives ".25".
  EXPECT_EQ(formatJSONTime(fromUnixSeconds(1690000000)), "2023-07-22T06:26:40+02:00");
  EXPECT_EQ(formatJSONTime(fromUnixSeconds(1690000000) + std::chrono::milliseconds(250)),
            "2023-07-22T06:26:40.25+02:00");
  {
    // Nested in the outer zone: its destructor puts the CET rule back at the end of the block.
    LocalZone utc("UTC0");
    EXPECT_EQ(formatJSONTime(fromUnixSeconds(1690000000)), "2023-07-22T04:26:40Z");
  }

  EXPECT_EQ(toJSON(Launch{.Exe = "g.exe", .Args = {"-a"}, .Via = "the game itself"}),
            nlohmann::json::parse(R"({"exe": "g.exe", "args": ["-a"], "via": "the game itself"})"));
  // "via" is written even when empty; the other empty launch fields are left out.
  EXPECT_EQ(toJSON(Launch{}), nlohmann::json::parse(R"({"via": ""})"));
  EXPECT_EQ(toJSON(StoreResult{.Present = true, .Games = 2}), nlohmann::json::parse(R"({"present": true, "games": 2})"));
}

TEST(Library, RowConversions) {
  store::Game row;
  row.ID = 3;
  row.Store = "gog";
  row.StoreID = "1";
  row.Launch = R"({"exe": "a.exe", "args": ["-x"], "via": "the game itself"})";
  row.Meta = R"({"description": "d", "genres": ["RPG"], "onlineArt": {"cover": ["https://x/c.jpg"]}})";
  row.Art = R"({"logo": "logo.png", "cover": "cover.jpg", "banner": "b.jpg"})";
  row.AddedAt = 1700000000;
  row.SeenAt = 1700000500;
  row.LastPlayed = 0;
  Game g = fromRow(row);
  EXPECT_EQ(g.Launch, (Launch{.Exe = "a.exe", .Args = {"-x"}, .Via = "the game itself"}));
  EXPECT_EQ(g.LaunchVia, "the game itself");
  // onlineArt in the stored JSON leaves no trace in the game's Meta.
  EXPECT_EQ(g.Meta, (Meta{.Description = "d", .Genres = {"RPG"}}));
  // The kinds come out in the library's own order, not in that of the JSON, and "banner" is
  // dropped because it isn't a known kind.
  EXPECT_EQ(g.Art, (std::vector<std::string>{"cover", "logo"}));
  EXPECT_EQ(g.ArtVersion, 1700000500);  // no art pass yet: the last scan's time
  EXPECT_TRUE(isZero(g.LastPlayed));
  row.ArtAt = 1700000900;
  row.LastPlayed = 1700000001;
  // Broken JSON in Launch and a field of the wrong type in Meta give empty values instead of an
  // error, so one bad row can't spoil the game list.
  row.Launch = "not json";
  row.Meta = R"({"genres": "RPG"})";
  g = fromRow(row);
  EXPECT_EQ(g.ArtVersion, 1700000900);
  EXPECT_EQ(g.LastPlayed, fromUnixSeconds(1700000001));
  EXPECT_EQ(g.Launch, Launch{});
  EXPECT_EQ(g.Meta, Meta{});

  const TimePoint now = fromUnixSeconds(1800000000);
  // The install time lies before the scan (1750000000 against 1800000000), so it becomes AddedAt.
  // The two cases at the end, a later time and none at all, both give the time of the scan.
  Found f{.Store = "steam", .StoreID = "9", .Title = "T", .InstalledAt = fromUnixSeconds(1750000000)};
  f.Launch = {.URI = "steam://rungameid/9", .Via = "Steam"};
  store::Game out = toRow(f, now);
  EXPECT_EQ(out.AddedAt, 1750000000);
  EXPECT_EQ(out.ArtSources, "{}");
  EXPECT_EQ(nlohmann::json::parse(out.Launch), nlohmann::json::parse(R"({"uri": "steam://rungameid/9", "via": "Steam"})"));
  EXPECT_EQ(out.Meta, "{}");
  f.InstalledAt = fromUnixSeconds(1900000000);  // a clock that ran ahead: not later than the scan
  EXPECT_EQ(toRow(f, now).AddedAt, 1800000000);
  f.InstalledAt = {};
  EXPECT_EQ(toRow(f, now).AddedAt, 1800000000);
}

// ---- the service over a real database and a fake Steam folder ----

struct Fixture {
  // Members are destroyed in reverse order: the service goes before the store it was built on, and
  // the store before the folder that holds its database.
  TempDir tmp;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::optional<store::Store> st;
  std::unique_ptr<Service> svc;
  // The constructor sets these paths but doesn't create the folders, so a store counts as absent
  // until a test writes into its folder.
  std::string steam, epic;
  std::int64_t clock = 1800000000;
  Context ctx = Context::background();

  Fixture() {
    steam = tmp.path.string() + "/Steam";
    epic = tmp.path.string() + "/Epic";
    std::filesystem::create_directories(tmp.path / "data");
    auto opened = store::Store::Open(ctx, tmp.path / "data");
    EXPECT_TRUE(opened) << opened.error().message();
    st.emplace(std::move(*opened));
    // The lambdas here capture this and read steam, epic and clock anew at each call. A test can
    // therefore change them between scans, but the fixture must stay where it was built.
    svc = Service::New(*st, tmp.path / "data", Logger(logs, Level::Debug), "", [this] {
      return Locations{.SteamDir = steam, .EpicData = epic};
    });
    svc->setClock([this] { return fromUnixSeconds(clock); });
    // Run starts the enrichment task: nothing here may reach the stores' real servers, so every
    // outbound address is a closed port on this machine.
    svc->setArtHosts({.steamAssetHost = "127.0.0.1:1", .steamCdnHost = "127.0.0.1:1", .epicStoreDomain = "127.0.0.1:1"});
    svc->setStoreAPIs("https://127.0.0.1:1", "https://127.0.0.1:1");
  }

  // Writes only the app manifest, without a libraryfolders.vdf; the scan then still covers the
  // Steam folder itself. Deleting the manifest is how a test uninstalls the game.
  void steamGame(const std::string& id, const std::string& name) {
    writeText(steam + "/steamapps/appmanifest_" + id + ".acf",
              "\"AppState\" { \"appid\" \"" + id + "\" \"name\" \"" + name + "\" \"StateFlags\" \"4\" }");
  }
  // The defaults match a caller who sees no hidden games and isn't limited to collections. The
  // order is that of Games, so comparisons with the result check the sorting too.
  std::vector<std::string> titles(bool includeHidden = false,
                                  const std::optional<std::vector<std::int64_t>>& allowed = std::nullopt) {
    auto games = svc->Games(ctx, includeHidden, allowed);
    EXPECT_TRUE(games) << games.error().message();
    std::vector<std::string> out;
    for (const auto& g : *games) out.push_back(g.Title);
    return out;
  }
  // Finds hidden games as well, but not uninstalled ones, and goes by the title after overrides. A
  // miss records a failure and returns 0.
  std::int64_t idOf(const std::string& title) {
    auto games = svc->Games(ctx, true, std::nullopt);
    EXPECT_TRUE(games);
    for (const auto& g : *games)
      if (g.Title == title) return g.ID;
    ADD_FAILURE() << "no game " << title;
    return 0;
  }
  Result<ScanSummary> rescan() {
    // Each scan happens five minutes after the previous one, so LastScan can be matched to one
    // particular scan; the first runs at 1800000300.
    clock += 300;
    return svc->Rescan(ctx);
  }
  int countLogs(const std::string& msg) {
    int n = 0;
    // Matches the complete quoted message, so a longer message that merely contains the text isn't
    // counted.
    for (const auto& l : logs->lines())
      if (l.find("msg=\"" + msg + "\"") != std::string::npos) ++n;
    return n;
  }
};

// Takes one catalog through a series of disk states. Each step builds on the one before, above all
// in the log counts, which add up over the whole test.
TEST(Service, RescanKeepsCatalogInStepWithDisk) {
  Fixture fx;
  fx.steamGame("10", "The Zebra Game");
  fx.steamGame("20", "Alpha");
  fx.steamGame("30", "Middle");
  copyFixture("epic/01_game.item", fx.epic + "/Manifests/01_game.item");

  auto first = fx.rescan();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Added, 4);
  EXPECT_EQ(first->Total, 4);
  EXPECT_EQ(first->Stores.at("steam"), (StoreResult{.Present = true, .Games = 3}));
  EXPECT_EQ(first->Stores.at("epic"), (StoreResult{.Present = true, .Games = 1}));
  EXPECT_EQ(first->Stores.at("gog"), StoreResult{});
  // "The Zebra Game" comes last because it sorts as "zebra game".
  EXPECT_EQ(fx.titles(), (std::vector<std::string>{"Alpha", "Fortnite", "Middle", "The Zebra Game"}));
  EXPECT_EQ(fx.countLogs("library scanned"), 1);
  // Rescan has already queued its signal, so this returns at once. The timeout turns a lost signal
  // into a failed test instead of a hang.
  EXPECT_TRUE(fx.svc->waitWake(fx.ctx.withTimeout(std::chrono::seconds(5))));

  ASSERT_TRUE(fx.svc->SetHidden(fx.ctx, fx.idOf("Alpha"), true));
  EXPECT_TRUE(is(fx.svc->SetHidden(fx.ctx, 999999, true).error(), ErrNotFound));

  // An unchanged rescan adds nothing and says nothing.
  ASSERT_TRUE(fx.rescan());
  // The count stays at 1: this scan is no longer the first, and it added nothing.
  EXPECT_EQ(fx.countLogs("library scanned"), 1);

  // Middle is uninstalled; Alpha stays hidden through the rescan.
  std::filesystem::remove(fx.steam + "/steamapps/appmanifest_30.acf");
  auto second = fx.rescan();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Added, 0);
  EXPECT_EQ(fx.titles(), (std::vector<std::string>{"Fortnite", "The Zebra Game"}));
  EXPECT_EQ(fx.titles(true), (std::vector<std::string>{"Alpha", "Fortnite", "The Zebra Game"}));
  auto alpha = fx.svc->Game(fx.ctx, fx.idOf("Alpha"), true, std::nullopt);
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(alpha->Hidden);

  // Steam's library list breaks and the Epic launcher goes away: Steam's games stay
  // installed (its scan failed), Epic's game does not (Epic is settled: not present).
  writeText(fx.steam + "/steamapps/libraryfolders.vdf", "\"libraryfolders\" {");
  std::filesystem::remove_all(fx.epic);
  // Installed while Steam's list can't be read, so it must not appear in the titles below and only
  // counts as added once the list is repaired.
  fx.steamGame("40", "New While Broken");
  auto broken = fx.rescan();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Stores.at("steam").Present, true);
  EXPECT_NE(broken->Stores.at("steam").Error.find("vdf: missing }"), std::string::npos);
  EXPECT_EQ(broken->Stores.at("epic"), StoreResult{});
  EXPECT_EQ(fx.titles(true), (std::vector<std::string>{"Alpha", "The Zebra Game"}));
  // One warning, for Steam: a launcher that isn't there is a normal state, not an error.
  EXPECT_EQ(fx.countLogs("couldn't read a store's games"), 1);

  auto status = fx.svc->Status(fx.ctx);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Scanning);
  EXPECT_EQ(status->LastScan, fromUnixSeconds(fx.clock));
  // Hidden games are counted and uninstalled ones aren't, which leaves Alpha and The Zebra Game.
  // Both still wait for art because this test never calls Run, which starts the enrichment task.
  EXPECT_EQ(status->Counts, (std::map<std::string, std::int64_t>{{"steam", 2}, {"gog", 0}, {"epic", 0}}));
  EXPECT_EQ(status->Total, 2);
  EXPECT_EQ(status->Hidden, 1);
  EXPECT_EQ(status->ArtPending, 2);
  EXPECT_EQ(status->Stores, broken->Stores);

  // Steam comes back: the game added meanwhile is new, and the log says so.
  std::filesystem::remove(fx.steam + "/steamapps/libraryfolders.vdf");
  auto back = fx.rescan();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Added, 1);
  EXPECT_EQ(fx.countLogs("library scanned"), 2);
}

// The counterpart of the broken list above: when the Steam folder itself is gone, the store is
// settled with no games, so its games do become uninstalled.
TEST(Service, NoStoreClientMarksEverythingUninstalled) {
  Fixture fx;
  fx.steamGame("10", "Solo");
  ASSERT_TRUE(fx.rescan());
  std::filesystem::remove_all(fx.steam);
  auto r = fx.rescan();
  ASSERT_TRUE(r);
  for (const char* s : {"steam", "epic", "gog"}) EXPECT_EQ(r->Stores.at(s), StoreResult{}) << s;
  EXPECT_TRUE(fx.titles(true).empty());
}

TEST(Service, ScansRunOneAtATime) {
  Fixture fx;
  std::atomic<int> inside{0}, most{0}, sawScanning{0};
  // Rescan calls the locations function in the middle of a scan, which makes it a probe: it counts
  // how many scans are inside at the same moment and keeps the highest number.
  fx.svc = Service::New(*fx.st, fx.tmp.path / "data", Logger(), "", [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    // Asking for the status from inside a scan also proves that Rescan doesn't hold the state lock
    // at this point; if it did, this call would block.
    if (auto s = fx.svc->Status(fx.ctx); s && s->Scanning) ++sawScanning;
    // Keeps each scan inside long enough for the other threads to arrive, so that a missing lock
    // would show up in most.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return Locations{};
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(fx.svc->Rescan(fx.ctx)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(sawScanning.load(), 4);
  EXPECT_FALSE(fx.svc->Status(fx.ctx)->Scanning);
}

TEST(Service, VisibilityAndCollections) {
  Fixture fx;
  fx.steamGame("10", "One");
  fx.steamGame("20", "Two");
  ASSERT_TRUE(fx.rescan());
  const auto one = fx.idOf("One"), two = fx.idOf("Two");
  auto coll = fx.st->CreateCollection(fx.ctx, "Kids");
  ASSERT_TRUE(coll);
  ASSERT_TRUE(fx.st->AddToCollection(fx.ctx, coll->ID, two));

  // An empty list allows no game at all, while nullopt lifts the restriction.
  EXPECT_EQ(fx.titles(false, std::vector<std::int64_t>{}), std::vector<std::string>{});
  EXPECT_EQ(fx.titles(false, std::vector<std::int64_t>{coll->ID}), std::vector<std::string>{"Two"});
  EXPECT_EQ(fx.titles(false, std::nullopt), (std::vector<std::string>{"One", "Two"}));

  struct Case {
    std::int64_t id;
    bool includeHidden;
    std::optional<std::vector<std::int64_t>> allowed;
    bool found;
  };
  // Two is hidden before the table runs, so its rows differ only in includeHidden and in the
  // collection. coll->ID + 1 is a collection that was never made, and 12345 a game that doesn't
  // exist.
  ASSERT_TRUE(fx.svc->SetHidden(fx.ctx, two, true));
  const Case cases[] = {
      {one, false, std::nullopt, true},
      {one, false, std::vector<std::int64_t>{}, false},
      {one, false, std::vector<std::int64_t>{coll->ID}, false},
      {two, false, std::vector<std::int64_t>{coll->ID}, false},  // hidden
      {two, true, std::vector<std::int64_t>{coll->ID}, true},
      {two, true, std::vector<std::int64_t>{coll->ID + 1}, false},
      {12345, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto g = fx.svc->Game(fx.ctx, c.id, c.includeHidden, c.allowed);
    EXPECT_EQ(g.has_value(), c.found) << c.id << " " << c.includeHidden;
    // Hidden, not allowed and nonexistent give the same error and message, so the answer doesn't
    // tell a caller that a game is there.
    if (!g) {
      EXPECT_TRUE(is(g.error(), ErrNotFound));
      EXPECT_EQ(g.error().message(), "game not found");
    }
  }
}

TEST(Service, CollectionNamesAndOperations) {
  // Forty two-byte characters make 80 bytes, which shows that the limit counts characters: this
  // name is accepted, and one more letter makes 41 and is refused.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\u00e9";
  // want may point into accented, which must therefore stay unchanged while the table is in use.
  // The name with a zero byte needs its explicit length of 5, or the string would end before its
  // first character. The last name consists of nothing but removed characters, so it is refused
  // like an empty one.
  const struct {
    std::string in;
    const char* want;  // nullptr: refused
  } names[] = {
      {"  Racing \t", "Racing"}, {accented, accented.c_str()}, {accented + "e", nullptr},
      {"   ", nullptr},          {"", nullptr},                {std::string(40, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      // Control characters never reach a screen: a line break becomes a space, the rest go.
      {"Kids\ngames\u202e", "Kids games"}, {std::string("\0\x1b[2J", 5), "[2J"}, {"\u2066\u2069", nullptr},
  };
  for (const auto& c : names) {
    auto got = cleanCollectionName(c.in);
    if (c.want) {
      EXPECT_EQ(got.value_or("<refused>"), c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "give the collection a name of up to 40 letters");
    }
  }

  Fixture fx;
  fx.steamGame("10", "One");
  ASSERT_TRUE(fx.rescan());
  const auto one = fx.idOf("One");
  auto a = fx.svc->CreateCollection(fx.ctx, " Kids ");
  auto b = fx.svc->CreateCollection(fx.ctx, "Racing");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, "Kids");
  EXPECT_TRUE(a->GameIDs.empty());
  EXPECT_FALSE(fx.svc->CreateCollection(fx.ctx, " "));

  ASSERT_TRUE(fx.svc->AddToCollection(fx.ctx, a->ID, one));
  ASSERT_TRUE(fx.svc->AddToCollection(fx.ctx, a->ID, one));  // already a member: fine
  // Only two collections have been made in this fresh database, so this ID belongs to none.
  const std::int64_t gone = b->ID + 100;
  // Covers an unknown game and an unknown collection when adding, then renaming and deleting an
  // unknown collection; all must give the library's ErrNotFound.
  for (auto r : {fx.svc->AddToCollection(fx.ctx, a->ID, one + 100), fx.svc->AddToCollection(fx.ctx, gone, one),
                 fx.svc->RenameCollection(fx.ctx, gone, "X"), fx.svc->DeleteCollection(fx.ctx, gone)})
    EXPECT_TRUE(!r && is(r.error(), ErrNotFound));
  EXPECT_TRUE(fx.svc->RemoveFromCollection(fx.ctx, b->ID, one));  // not a member: no error

  // A wrong list changes nothing; a right one moves both.
  const std::int64_t twice[] = {a->ID, a->ID}, swapped[] = {b->ID, a->ID};
  auto bad = fx.svc->ReorderCollections(fx.ctx, twice);
  EXPECT_TRUE(!bad && is(bad.error(), store::ErrBadOrder));
  ASSERT_TRUE(fx.svc->RenameCollection(fx.ctx, a->ID, "Family "));
  auto list = fx.svc->Collections(fx.ctx);
  ASSERT_TRUE(list);
  // The original order shows that the refused list left nothing half done. The name has lost its
  // trailing space, so renaming cleans names as creating does.
  EXPECT_EQ(*list, (std::vector<Collection>{{a->ID, "Family", {one}}, {b->ID, "Racing", {}}}));
  ASSERT_TRUE(fx.svc->ReorderCollections(fx.ctx, swapped));
  ASSERT_TRUE(fx.svc->DeleteCollection(fx.ctx, b->ID));
  list = fx.svc->Collections(fx.ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Collection>{{a->ID, "Family", {one}}}));
  EXPECT_EQ(toJSON(list->front()), nlohmann::json::parse(R"({"id":)" + std::to_string(a->ID) +
                                                          R"(,"name":"Family","gameIds":[)" + std::to_string(one) + "]}"));
}

TEST(Service, ArtFileStaysInsideTheArtFolder) {
  Fixture fx;
  fx.steamGame("10", "Pictured");
  ASSERT_TRUE(fx.rescan());
  const auto id = fx.idOf("Pictured");
  const auto dir = fx.svc->artDir() / std::to_string(id);
  writeText(dir / "cover.jpg", "jpeg");
  // This file really exists one level above the game's folder, so "../secret.jpg" must be refused
  // for its name and not because the file is missing.
  writeText(fx.svc->artDir() / "secret.jpg", "outside the game's folder");
  // Written straight to the store, past the enrichment step, to get names into the row that the
  // lookup has to refuse: a path upwards, the parent folder itself and a file that isn't there.
  ASSERT_TRUE(fx.st->SetGameArt(fx.ctx, id,
                                R"({"cover": "cover.jpg", "wide": "../secret.jpg", "hero": "..", "logo": "gone.png"})",
                                fx.clock));

  auto cover = fx.svc->ArtFile(fx.ctx, id, "cover", false, std::nullopt);
  ASSERT_TRUE(cover) << cover.error().message();
  EXPECT_EQ(*cover, dir / "cover.jpg");
  // "banner" and the empty string aren't art kinds, while the other three are kinds whose stored
  // name leads to no file that may be served.
  for (const char* kind : {"banner", "wide", "hero", "logo", ""}) {
    auto r = fx.svc->ArtFile(fx.ctx, id, kind, false, std::nullopt);
    ASSERT_FALSE(r) << kind;
    EXPECT_TRUE(is(r.error(), ErrNotFound)) << kind;
  }
  EXPECT_FALSE(fx.svc->ArtFile(fx.ctx, id, "cover", false, std::vector<std::int64_t>{}));
  ASSERT_TRUE(fx.svc->SetHidden(fx.ctx, id, true));
  // Hiding the game hides its pictures too, unless the caller may see hidden games.
  EXPECT_FALSE(fx.svc->ArtFile(fx.ctx, id, "cover", false, std::nullopt));
  EXPECT_TRUE(fx.svc->ArtFile(fx.ctx, id, "cover", true, std::nullopt));

  // An uploaded picture wins over the scanned one and shows in the game's art list.
  writeText(dir / "override-logo.png", "png");
  // The row still names the missing gone.png as the logo, so the lookup below can only succeed
  // through the override.
  ASSERT_TRUE(fx.st->UpdateOverride(fx.ctx, id, [](store::Override& o) {
    o.Title = "Renamed";
    o.Art["logo"] = "override-logo.png";
    o.Art["v"] = "1900000000123";
  }));
  auto logo = fx.svc->ArtFile(fx.ctx, id, "logo", true, std::nullopt);
  ASSERT_TRUE(logo);
  EXPECT_EQ(*logo, dir / "override-logo.png");
  auto g = fx.svc->Game(fx.ctx, id, true, std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Title, "Renamed");
  // The list comes from the stored names, not from the files: wide and hero are in it although
  // ArtFile refuses them.
  EXPECT_EQ(g->Art, (std::vector<std::string>{"cover", "wide", "hero", "logo"}));
  // The override's "v" has replaced the version taken from the row.
  EXPECT_EQ(g->ArtVersion, 1900000000123);
}

TEST(Service, RunScansAtOnceAndStopsWithItsContext) {
  Fixture fx;
  fx.steamGame("10", "Looped");
  // A short period lets the test see a second scan without a long wait.
  fx.svc->setRescanEvery(std::chrono::milliseconds(20));
  auto ctx = Context::background().withCancel();
  std::thread loop([&] { fx.svc->Run(ctx); });
  // The waits use contexts of their own with a time limit, so a loop that never scans fails the
  // test after ten seconds instead of hanging it.
  ASSERT_TRUE(fx.svc->waitWake(Context::background().withTimeout(std::chrono::seconds(10))));
  ASSERT_TRUE(fx.svc->waitWake(Context::background().withTimeout(std::chrono::seconds(10))));  // a later tick
  ctx.cancel();
  // Run joins its enrichment thread before it returns, so this join shows that both tasks end when
  // the context is cancelled.
  loop.join();
  EXPECT_EQ(fx.titles(), std::vector<std::string>{"Looped"});
}

// ---- finding the store clients ----

class FakeRegistry : public platform::RegistryView {
 public:
  using Root = platform::RegistryRoot;
  // Looked up by root, key path and value name together. The match is exact and case matters, so
  // the code under test must ask for these very spellings.
  std::map<std::tuple<Root, std::string, std::string>, std::string> values;
  std::map<std::string, std::vector<std::string>> subkeyLists;  // local machine only
  std::set<std::string> unreadable;

  std::optional<std::string> text(Root root, std::string_view key, std::string_view name) const override {
    auto it = values.find({root, std::string(key), std::string(name)});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // A missing list gives nullopt rather than an empty list, as does any root other than the local
  // machine.
  std::optional<std::vector<std::string>> subkeys(Root root, std::string_view key) const override {
    auto it = subkeyLists.find(std::string(key));
    if (root != Root::LocalMachine || it == subkeyLists.end()) return std::nullopt;
    return it->second;
  }
  // Keys are readable unless a test lists them in unreadable; whether they hold any values makes
  // no difference.
  bool readable(Root, std::string_view key) const override { return !unreadable.contains(std::string(key)); }
};

TEST(Locations, WindowsRegistryAndFallbacks) {
  using Root = platform::RegistryRoot;
  FakeRegistry reg;
  // The outer spaces and forward slashes are there to be cleaned up: the expected folder is
  // trimmed and uses backslashes. The Epic value below likewise loses its trailing backslashes.
  reg.values[{Root::CurrentUser, "Software\\Valve\\Steam", "SteamPath"}] = " c:/program files (x86)/steam ";
  reg.values[{Root::LocalMachine, "SOFTWARE\\WOW6432Node\\Epic Games\\EpicGamesLauncher", "AppDataPath"}] =
      "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\\\";
  reg.values[{Root::LocalMachine, "SOFTWARE\\WOW6432Node\\GOG.com\\GalaxyClient\\paths", "client"}] =
      "C:\\Program Files (x86)\\GOG Galaxy";
  const std::string games = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
  // One complete game, one key that can't be read and one without a gameID. The expected list
  // skips the second and uses the key's own name, "noid", as the ID of the third.
  reg.subkeyLists[games] = {"1207658924", "broken", "noid"};
  reg.values[{Root::LocalMachine, games + "\\1207658924", "gameID"}] = "1207658924";
  reg.values[{Root::LocalMachine, games + "\\1207658924", "gameName"}] = " The Witcher ";
  reg.values[{Root::LocalMachine, games + "\\1207658924", "launchParam"}] = "-x";
  reg.values[{Root::LocalMachine, games + "\\noid", "gameName"}] = "No Id";
  reg.unreadable.insert(games + "\\broken");

  // The paths are compared exactly as written, so a folder counts as found only once the registry
  // value has been normalized. The Galaxy database is under D:\Data because that is what
  // ProgramData says.
  std::set<std::string> onDisk = {"c:\\program files (x86)\\steam", "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data",
                                  "D:\\Data\\GOG.com\\Galaxy\\storage\\galaxy-2.0.db",
                                  "C:\\Program Files (x86)\\GOG Galaxy\\GalaxyClient.exe"};
  std::map<std::string, std::string> env = {{"ProgramData", "D:\\Data"}};
  auto getenv = [&](std::string_view k) {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::string() : it->second;
  };
  auto exists = [&](const std::string& p) { return onDisk.contains(p); };

  platform::GameStoreSearch search{.registry = &reg};
  Locations loc = findLocationsWith(search, getenv, exists);
  EXPECT_EQ(loc.SteamDir, "c:\\program files (x86)\\steam");
  EXPECT_EQ(loc.EpicData, "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data");
  EXPECT_EQ(loc.GOGGalaxyDB, "D:\\Data\\GOG.com\\Galaxy\\storage\\galaxy-2.0.db");
  EXPECT_EQ(loc.GOGGalaxyExe, "C:\\Program Files (x86)\\GOG Galaxy\\GalaxyClient.exe");
  EXPECT_EQ(loc.GOGRegistry, (std::vector<gogRegEntry>{{.ID = "1207658924", .Name = "The Witcher", .Params = "-x"},
                                                       {.ID = "noid", .Name = "No Id"}}));

  // Nothing in the registry: the Program Files folder; the Epic and Galaxy folders missing.
  FakeRegistry empty;
  // Both folders exist, so the result shows the order: the Program Files convention comes before
  // the search's own steamDirs.
  onDisk = {"C:\\Program Files (x86)\\Steam", "X:\\Steam"};
  loc = findLocationsWith({.registry = &empty, .steamDirs = {"X:\\Steam"}}, getenv, exists);
  EXPECT_EQ(loc.SteamDir, "C:\\Program Files (x86)\\Steam");
  EXPECT_EQ(loc.EpicData, "");
  EXPECT_EQ(loc.GOGGalaxyDB, "");
  EXPECT_TRUE(loc.GOGRegistry.empty());

  // The overrides win without any existence test; the Galaxy program has none.
  env["HEARTHPLAY_STEAM_DIR"] = "/nowhere/steam";
  env["HEARTHPLAY_EPIC_DATA"] = "/nowhere/epic";
  env["HEARTHPLAY_GOG_DB"] = "/nowhere/galaxy.db";
  // Uses the filled registry again, whose Steam folder isn't even on disk any more. The /nowhere
  // paths aren't either, so an override is taken as given.
  loc = findLocationsWith(search, getenv, exists);
  EXPECT_EQ(loc.SteamDir, "/nowhere/steam");
  EXPECT_EQ(loc.EpicData, "/nowhere/epic");
  EXPECT_EQ(loc.GOGGalaxyDB, "/nowhere/galaxy.db");
}

TEST(Locations, LinuxSteamFolderUnderHome) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer; after that, old only tells
  // whether HOME was set.
  const std::string saved = old ? old : "";
  setenv("HOME", home.path.string().c_str(), 1);
  // Overrides set in the environment of whoever runs the test would otherwise win over the folders
  // made here.
  for (const char* v : {"HEARTHPLAY_STEAM_DIR", "HEARTHPLAY_EPIC_DATA", "HEARTHPLAY_GOG_DB"}) unsetenv(v);

  // The folders are created from the least preferred to the most preferred, and each new one must
  // take over although the earlier ones still exist: the Flatpak folder, then .local/share/Steam,
  // then .steam/steam.
  EXPECT_EQ(FindLocations().SteamDir, "");
  std::filesystem::create_directories(home.path / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
  EXPECT_EQ(FindLocations().SteamDir, home.path.string() + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
  std::filesystem::create_directories(home.path / ".local/share/Steam");
  EXPECT_EQ(FindLocations().SteamDir, home.path.string() + "/.local/share/Steam");
  std::filesystem::create_directories(home.path / ".steam/steam");
  Locations loc = FindLocations();
  EXPECT_EQ(loc.SteamDir, home.path.string() + "/.steam/steam");
  EXPECT_EQ(loc.EpicData, "");
  EXPECT_EQ(loc.GOGGalaxyDB, "");

  // The file doesn't exist: the real FindLocations also takes the override without testing it.
  setenv("HEARTHPLAY_GOG_DB", "/data/galaxy-2.0.db", 1);
  EXPECT_EQ(FindLocations().GOGGalaxyDB, "/data/galaxy-2.0.db");
  unsetenv("HEARTHPLAY_GOG_DB");
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace hp::library
