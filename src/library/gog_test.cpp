/*
 * Exercises the gathering of GOG games from registry entries and a Galaxy SQLite database, along
 * with the steps beneath it: merging pieces, reading through a cached copy, parsing loose times
 * and copying files. The databases are real ones in a temporary directory, written through a
 * helper whose connection stays open so that fresh rows sit in the -wal file while the reader
 * works. The main scan test pairs a fixed registry table with rows chosen to collide, be malformed
 * or be incomplete, then runs the same data with and without a client path. The temporary
 * directory is declared before the database in these tests, so the connection closes before the
 * directory object is destroyed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "library/scan.h"
#include "core/testing/tempdir.h"
#include "library/test_util.h"

namespace hp::library {
namespace {

using hp::testing::TempDir;
using testing::writeText;

// A Galaxy database the way the client keeps it: WAL journal, the client's connection open,
// recent writes still in the "-wal" file.
class GalaxyDB {
 public:
  explicit GalaxyDB(const std::string& path) : path_(path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // With automatic checkpoints off, later commits stay in the -wal file, so a reader that looked
    // at the main file alone would miss them.
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    // The ids assigned here are the numbers callers pass to piece(): 2 stores a 'title', 1 an
    // 'originalTitle'.
    exec(R"(
      CREATE TABLE InstalledBaseProducts (productId INTEGER PRIMARY KEY, installationPath TEXT, installationDate TEXT);
      CREATE TABLE GamePieceTypes (id INTEGER PRIMARY KEY, type TEXT);
      CREATE TABLE GamePieces (releaseKey TEXT, gamePieceTypeId INTEGER, userId INTEGER, value TEXT);
      CREATE TABLE LastPlayedDates (gameReleaseKey TEXT, lastPlayedDate TEXT, userId INTEGER);
      INSERT INTO GamePieceTypes (id, type) VALUES (1, 'originalTitle'), (2, 'title'), (3, 'originalImages'),
        (4, 'images'), (5, 'originalSummary'), (6, 'summary'), (7, 'originalMeta'), (8, 'meta'), (9, 'myRating');
    )");
  }
  // Closing the last connection makes SQLite fold the -wal file into the main file and delete it,
  // so this object has to outlive the reads that depend on that file.
  ~GalaxyDB() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller
    // carries on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Binding the values lets the JSON hold quotes without SQL escaping. Outside an explicit
  // transaction each call commits by itself, so the -wal file grows with every piece.
  void piece(const std::string& key, int type, const std::string& json) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO GamePieces (releaseKey, gamePieceTypeId, value) VALUES (?, ?, ?)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, type);
    sqlite3_bind_text(s, 3, json.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    // A statement left unfinalized would make sqlite3_close in the destructor refuse with
    // SQLITE_BUSY.
    sqlite3_finalize(s);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Witcher: installed, every kind of piece (originals before and after the others). 1111:
// known from the registry, titled only in the database, "title" stored before
// "originalTitle". 2222: titled but not installed. 3333: installed, untitled.
void fillGalaxy(GalaxyDB& db, const std::string& witcherDir) {
  // The directory is spliced into the SQL text, so it must not contain a single quote.
  db.exec("INSERT INTO InstalledBaseProducts (productId, installationPath) VALUES (1207658924, '" + witcherDir +
          "'), (3333, NULL)");
  db.piece("gog_1207658924", 1, R"({"title": "Witcher Original"})");
  db.piece("gog_1207658924", 2, R"({"title": " The Witcher "})");
  // This cover is stored with http but expected back with https, as the second choice behind the
  // one from 'images'.
  db.piece("gog_1207658924", 3, R"({"verticalCover": "http://img.gog.test/orig-cover.jpg", "background": "https://img.gog.test/orig-bg.jpg"})");
  // The ftp background is expected to be dropped, which leaves the original background as the sole
  // source for hero and wide.
  db.piece("gog_1207658924", 4, R"({"verticalCover": "https://img.gog.test/cover.jpg", "background": "ftp://nope"})");
  // Stored ahead of its original counterpart, so the preferred summary must survive the later,
  // lesser one. Its outer blanks are expected to go.
  db.piece("gog_1207658924", 6, R"({"summary": " Better summary "})");
  db.piece("gog_1207658924", 5, R"({"summary": "Original summary"})");
  // Of the genres only "RPG" is usable, since the others are an empty string and a number. The
  // release time 1193875200 falls on 2007-11-01 UTC and is reported as "2007".
  db.piece("gog_1207658924", 8, R"({"meta": {"genres": ["RPG", "", 5], "releaseDate": 1193875200, "developers": ["CD PROJEKT RED"], "publishers": ["CD PROJEKT", "Atari"]}})");
  // Arrives after 'meta' with empty or wrongly typed lists, which must not wipe the values already
  // taken.
  db.piece("gog_1207658924", 7, R"({"genres": [], "developers": [], "publishers": [3]})");
  db.piece("gog_1207658924", 9, R"({"title": "not a wanted piece"})");
  db.piece("gog_1111", 2, R"({"title": "Registry Game [Galaxy title]"})");
  db.piece("gog_1111", 1, R"({"title": "Registry Game original"})");
  db.piece("gog_2222", 2, R"({"title": "Not Installed"})");
  db.piece("gogx_4444", 2, R"({"title": "Not a GOG key"})");
  db.piece("gog_12ab", 2, R"({"title": "Not a product id"})");
  // 3333 has neither a path nor a title, and its only piece can't be parsed, so it must not show
  // up among the games.
  db.piece("gog_3333", 4, "not json");
  // The row for 9999 matches no other product and must not create a game, while the NULL date must
  // leave 1111 without a last played time.
  db.exec(R"(INSERT INTO LastPlayedDates (gameReleaseKey, lastPlayedDate) VALUES
             ('gog_1207658924', '2023-05-06 07:08:09'), ('gog_9999', '2023-01-01'), ('gog_1111', NULL))");
}

// Only 1111 and 5555 are expected to become games from this table: 4444 has DependsOn set, abc is
// no number and 6666 has no title anywhere. 1111 appears twice, and the launch data must come from
// the second entry, game.exe rather than old.exe.
const std::vector<gogRegEntry> kRegistry = {
    {.ID = "1111", .Name = "Registry Game", .Exe = "C:\\G\\old.exe"},
    {.ID = "4444", .Name = "Add-on", .Path = "C:\\G", .Exe = "C:\\G\\dlc.exe", .DependsOn = "1111"},
    {.ID = "abc", .Name = "Not a product"},
    {.ID = "5555", .Name = " Only In Registry ", .Path = "C:\\Only"},
    {.ID = "1111", .Name = "Second entry", .Exe = "C:\\G\\game.exe", .WorkDir = "C:\\G", .Params = " -a\t -b "},
    {.ID = "6666", .Name = ""},
};

TEST(GOG, ScanCombinesRegistryAndGalaxy) {
  TempDir tmp;
  const std::string witcherDir = tmp.path.string() + "/The Witcher";
  std::filesystem::create_directories(witcherDir);
  GalaxyDB db(tmp.path.string() + "/galaxy-2.0.db");
  fillGalaxy(db, witcherDir);

  auto games = scanGOG(Context::background(), kRegistry, db.path(), "");
  ASSERT_TRUE(games) << games.error().message();
  // The three are 1111, 5555 and 1207658924, and the checks below index them in that order.
  ASSERT_EQ(games->size(), 3u);

  const Found& reg = (*games)[0];
  EXPECT_EQ(reg.StoreID, "1111");
  EXPECT_EQ(reg.Title, "Registry Game [Galaxy title]");
  // The raw parameters " -a\t -b " must split at runs of spaces and tabs without yielding empty
  // arguments.
  EXPECT_EQ(reg.Launch, (Launch{.Exe = "C:\\G\\game.exe", .Args = {"-a", "-b"}, .WorkDir = "C:\\G",
                                .Via = "the game itself"}));
  EXPECT_TRUE(isZero(reg.LastPlayed));

  const Found& only = (*games)[1];
  EXPECT_EQ(only.StoreID, "5555");
  EXPECT_EQ(only.Title, "Only In Registry");
  EXPECT_EQ(only.InstallDir, "C:\\Only");
  EXPECT_EQ(only.Launch, Launch{});  // no exe and no Galaxy: nothing can start it
  EXPECT_TRUE(isZero(only.InstalledAt));

  const Found& w = (*games)[2];
  EXPECT_EQ(w.Store, "gog");
  EXPECT_EQ(w.StoreID, "1207658924");
  EXPECT_EQ(w.Title, "The Witcher");
  EXPECT_EQ(w.InstallDir, witcherDir);
  // The installationDate column was left NULL, so this time has to come from somewhere else; the
  // directory itself was created above.
  EXPECT_FALSE(isZero(w.InstalledAt));
  EXPECT_EQ(w.LastPlayed, fromUnixSeconds(1683356889));  // 2023-05-06 07:08:09 UTC
  EXPECT_EQ(w.Meta.Description, "Better summary");
  EXPECT_EQ(w.Meta.Developer, "CD PROJEKT RED");
  EXPECT_EQ(w.Meta.Publisher, "CD PROJEKT");
  EXPECT_EQ(w.Meta.Released, "2007");
  EXPECT_EQ(w.Meta.Genres, std::vector<std::string>{"RPG"});
  EXPECT_EQ(w.Art.at("cover"), (std::vector<std::string>{"https://img.gog.test/cover.jpg",
                                                          "https://img.gog.test/orig-cover.jpg"}));
  EXPECT_EQ(w.Art.at("hero"), std::vector<std::string>{"https://img.gog.test/orig-bg.jpg"});
  EXPECT_EQ(w.Art.at("wide"), std::vector<std::string>{"https://img.gog.test/orig-bg.jpg"});

  // With the Galaxy client known, every game starts through it.
  auto viaGalaxy = scanGOG(Context::background(), kRegistry, db.path(), "C:\\GOG Galaxy\\GalaxyClient.exe");
  ASSERT_TRUE(viaGalaxy);
  ASSERT_EQ(viaGalaxy->size(), 3u);
  EXPECT_EQ((*viaGalaxy)[0].Launch,
            (Launch{.Exe = "C:\\GOG Galaxy\\GalaxyClient.exe", .Args = {"/command=runGame", "/gameId=1111"},
                    .WorkDir = "C:\\GOG Galaxy", .Via = "GOG Galaxy"}));
  // 5555 has a Path in the registry and gets a /path argument, while 1111 has none there and is
  // started by its id alone.
  EXPECT_EQ((*viaGalaxy)[1].Launch.Args,
            (std::vector<std::string>{"/command=runGame", "/gameId=5555", "/path=C:\\Only"}));
}

TEST(GOG, TitlePieceWinsWhicheverComesFirst) {
  for (bool titleFirst : {true, false}) {
    gogGalaxy g;
    if (titleFirst) applyGalaxyPiece(g, "title", R"({"title": "Shown"})");
    applyGalaxyPiece(g, "originalTitle", R"({"title": "Original"})");
    if (!titleFirst) applyGalaxyPiece(g, "title", R"({"title": "Shown"})");
    EXPECT_EQ(g.Title, "Shown") << titleFirst;
  }
  gogGalaxy g;
  // Empty text, an array, a cut-off object, a number and a blank title must each leave Title
  // untouched, and none may throw.
  for (const char* ignored : {"", "[]", "{", R"({"title": 5})", R"({"title": "  "})"})
    applyGalaxyPiece(g, "title", ignored);
  EXPECT_EQ(g.Title, "");
}

TEST(GOG, ReadCacheCopiesOnlyWhenChanged) {
  TempDir tmp;
  GalaxyDB db(tmp.path.string() + "/galaxy-2.0.db");
  db.exec("INSERT INTO InstalledBaseProducts (productId, installationPath) VALUES (1, 'C:\\One')");
  db.piece("gog_1", 2, R"({"title": "One"})");
  // Without a -wal file the checks below would say nothing about reading recent writes, so the
  // test stops here.
  ASSERT_TRUE(std::filesystem::exists(db.path() + "-wal"));
  const auto ctx = Context::background();

  // Counts are compared with this starting value because other tests in the same process may
  // already have caused copies.
  const auto before = galaxyCopyCount();
  auto first = readGalaxy(ctx, db.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->at("1").Title, "One");  // only in the -wal file so far
  EXPECT_EQ(first->at("1").Path, "C:\\One");
  auto again = readGalaxy(ctx, db.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(galaxyCopyCount(), before + 1);

  db.piece("gog_2", 2, R"({"title": "Two"})");  // the client writes: the -wal file grows
  auto changed = readGalaxy(ctx, db.path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(galaxyCopyCount(), before + 2);
  EXPECT_EQ(changed->at("2").Title, "Two");
  // Product 2 has a title piece but no InstalledBaseProducts row, so it is listed without counting
  // as installed.
  EXPECT_FALSE(changed->at("2").Installed);

  // Only the -wal file's time changes.
  const auto wal = db.path() + "-wal";
  // The size stays the same, so noticing this change takes a comparison of times. Five seconds is
  // a step that even coarse file timestamps can show.
  std::filesystem::last_write_time(wal, std::filesystem::last_write_time(wal) + std::chrono::seconds(5));
  ASSERT_TRUE(readGalaxy(ctx, db.path()));
  EXPECT_EQ(galaxyCopyCount(), before + 3);

  // A database that doesn't exist is an empty result rather than an error, and it costs no copy.
  auto missing = readGalaxy(ctx, tmp.path.string() + "/none.db");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(galaxyCopyCount(), before + 3);
}

TEST(GOG, UnreadableDatabaseCostsOnlyDetails) {
  TempDir tmp;
  const std::string dir = tmp.path.string() + "/galaxy-is-a-folder.db";
  std::filesystem::create_directories(dir);
  const auto ctx = Context::background();

  // With no registry entries to fall back on, the database failure becomes the result, and its
  // message must name the path.
  auto alone = scanGOG(ctx, {}, dir, "");
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().message().find(dir), std::string::npos) << alone.error().message();

  auto withRegistry = scanGOG(ctx, {{.ID = "7", .Name = "Seven"}}, dir, "");
  ASSERT_TRUE(withRegistry);
  ASSERT_EQ(withRegistry->size(), 1u);

  // A file that is not a database holds no tables: nothing found, nothing wrong.
  writeText(tmp.path / "garbage.db", std::string(4096, 'x'));
  auto garbage = readGalaxyCopy(ctx, (tmp.path / "garbage.db").string());
  ASSERT_TRUE(garbage) << garbage.error().message();
  EXPECT_TRUE(garbage->empty());

  // Called directly, the copying step does report an absent file as an error, unlike readGalaxy
  // above.
  auto copyFails = readGalaxyCopy(ctx, tmp.path.string() + "/absent.db");
  ASSERT_FALSE(copyFails);
  EXPECT_TRUE(copyFails.error().message().starts_with("copy GOG Galaxy database: ")) << copyFails.error().message();
}

TEST(GOG, ParseLooseTime) {
  struct Case {
    const char* text;
    std::int64_t unix;  // 0: the zero instant
  };
  // Times without a zone count as UTC, and a bare date means midnight: 1683356889 less 7:08:09, or
  // 25689 seconds, is 1683331200. An offset is subtracted, so 09:08:09+02:00 is again 07:08:09.
  // The zero rows include impossible dates, an offset without a colon, a time without seconds and
  // a number too large for 64 bits.
  const Case cases[] = {
      {"1683356889", 1683356889},
      {" 1683356889 ", 1683356889},
      {"2023-05-06T07:08:09Z", 1683356889},
      {"2023-05-06T09:08:09+02:00", 1683356889},
      {"2023-05-06T07:08:09.5Z", 1683356889},
      {"2023-05-06 07:08:09", 1683356889},
      {"2023-05-06T07:08:09", 1683356889},
      {"2023-05-06", 1683331200},
      {"2024-02-29", 1709164800},
      {"0", 0},
      {"-5", 0},
      {"", 0},
      {"yesterday", 0},
      {"2023-02-29", 0},
      {"2023-13-01", 0},
      {"2023-05-06 25:00:00", 0},
      {"2023-05-06T07:08:09+0200", 0},
      {"2023-05-06 07:08", 0},
      {"9999-12-31", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    const TimePoint t = parseLooseTime(c.text);
    if (c.unix == 0) {
      EXPECT_TRUE(isZero(t)) << c.text;
    } else {
      EXPECT_EQ(unixSeconds(t), c.unix) << c.text;
    }
  }
}

TEST(GOG, CopyFile) {
  TempDir tmp;
  writeText(tmp.path / "src", "payload");
  // Longer than the seven bytes of "payload", so a copy that didn't truncate the target would
  // leave a visible tail.
  writeText(tmp.path / "dst", "a much longer previous content");
  ASSERT_TRUE(copyFile(tmp.path / "src", tmp.path / "dst"));
  EXPECT_EQ(*readFile(tmp.path / "dst"), "payload");
  auto r = copyFile(tmp.path / "nope", tmp.path / "dst2");
  ASSERT_FALSE(r);
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "dst2"));
  EXPECT_FALSE(copyFile(tmp.path / "src", tmp.path / "no-such-folder/dst"));
}

}  // namespace
}  // namespace hp::library
