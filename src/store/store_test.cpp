/*
 * Exercises the store and its `Database` layer against real SQLite files: the migrated schema,
 * refusal to open unusable or newer files, statement reuse, settings, transactions, contexts and
 * closing. `StoreTest` cases start from a freshly migrated store in a temporary folder, while the
 * plain `TEST` cases that need a file prepare it before opening. Results are often checked through
 * `sql()` or `raw()`, which open a second connection and so see what was committed to the file,
 * not what the store reports. Tests that inspect or reopen the file after changing it call
 * `Close()` first. The schema tables above the tests are compared exactly, so a migration that
 * changes the schema must change them too.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "store/store.h"
#include "store/test_util.h"

namespace hp::store {
namespace {

using testing::raw;
using testing::readFile;
using testing::Rows;
using testing::StoreTest;
using hp::testing::TempDir;

// ---- the schema a migrated file must have ----

// pragma table_info: name, type, notnull, default, pk position.
const std::map<std::string, Rows> kColumns = {
    {"schema_version", {{"version", "INTEGER", "1", "NULL", "0"}}},
    {"users",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"username_enc", "BLOB", "1", "NULL", "0"},
      {"username_idx", "BLOB", "1", "NULL", "0"},
      {"password_hash", "TEXT", "1", "NULL", "0"},
      {"role", "TEXT", "1", "NULL", "0"},
      {"color", "TEXT", "1", "NULL", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"},
      {"failed_logins", "INTEGER", "1", "0", "0"},
      {"locked_until", "INTEGER", "1", "0", "0"}}},
    {"sessions",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"token_hash", "BLOB", "1", "NULL", "0"},
      {"user_id", "INTEGER", "1", "NULL", "0"},
      {"device", "TEXT", "1", "NULL", "0"},
      {"remember", "INTEGER", "1", "NULL", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"},
      {"last_seen", "INTEGER", "1", "NULL", "0"},
      {"expires_at", "INTEGER", "1", "NULL", "0"}}},
    {"invites",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"token_hash", "BLOB", "1", "NULL", "0"},
      {"role", "TEXT", "1", "NULL", "0"},
      {"created_by", "INTEGER", "1", "NULL", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"},
      {"expires_at", "INTEGER", "1", "NULL", "0"},
      {"used_at", "INTEGER", "0", "NULL", "0"}}},
    {"prefs", {{"user_id", "INTEGER", "0", "NULL", "1"}, {"data", "TEXT", "1", "NULL", "0"}}},
    {"audit_log",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"at", "INTEGER", "1", "NULL", "0"},
      {"user_id", "INTEGER", "0", "NULL", "0"},
      {"event", "TEXT", "1", "NULL", "0"},
      {"detail", "TEXT", "1", "''", "0"}}},
    {"games",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"store", "TEXT", "1", "NULL", "0"},
      {"store_id", "TEXT", "1", "NULL", "0"},
      {"title", "TEXT", "1", "NULL", "0"},
      {"install_dir", "TEXT", "1", "''", "0"},
      {"size_bytes", "INTEGER", "1", "0", "0"},
      {"launch", "TEXT", "1", "'{}'", "0"},
      {"installed", "INTEGER", "1", "1", "0"},
      {"hidden", "INTEGER", "1", "0", "0"},
      {"added_at", "INTEGER", "1", "NULL", "0"},
      {"seen_at", "INTEGER", "1", "NULL", "0"},
      {"last_played", "INTEGER", "1", "0", "0"},
      {"meta", "TEXT", "1", "'{}'", "0"},
      {"meta_at", "INTEGER", "1", "0", "0"},
      {"art", "TEXT", "1", "'{}'", "0"},
      {"art_sources", "TEXT", "1", "'{}'", "0"},
      {"art_at", "INTEGER", "1", "0", "0"}}},
    {"settings", {{"key", "TEXT", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}}},
    {"collections",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"name", "TEXT", "1", "NULL", "0"},
      {"sort", "INTEGER", "1", "0", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"}}},
    {"collection_games", {{"collection_id", "INTEGER", "1", "NULL", "1"}, {"game_id", "INTEGER", "1", "NULL", "2"}}},
    {"game_overrides",
     {{"game_id", "INTEGER", "0", "NULL", "1"}, {"title", "TEXT", "1", "''", "0"}, {"art", "TEXT", "1", "'{}'", "0"}}},
    {"user_limits",
     {{"user_id", "INTEGER", "0", "NULL", "1"},
      {"allowed_collections", "TEXT", "0", "NULL", "0"},
      {"daily_minutes", "INTEGER", "1", "0", "0"},
      {"pin_hash", "TEXT", "1", "''", "0"}}},
    {"play_time",
     {{"user_id", "INTEGER", "1", "NULL", "1"}, {"day", "TEXT", "1", "NULL", "2"}, {"seconds", "INTEGER", "1", "0", "0"}}},
    {"trusted_devices",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"token_hash", "BLOB", "1", "NULL", "0"},
      {"name", "TEXT", "1", "NULL", "0"},
      {"created_by", "INTEGER", "0", "NULL", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"}}},
    {"user_totp",
     {{"user_id", "INTEGER", "0", "NULL", "1"},
      {"secret_enc", "BLOB", "1", "NULL", "0"},
      {"enabled_at", "INTEGER", "1", "0", "0"},
      {"recovery", "TEXT", "1", "'[]'", "0"}}},
    {"passkeys",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"user_id", "INTEGER", "1", "NULL", "0"},
      {"credential_id", "BLOB", "1", "NULL", "0"},
      {"data", "TEXT", "1", "NULL", "0"},
      {"name", "TEXT", "1", "NULL", "0"},
      {"created_at", "INTEGER", "1", "NULL", "0"},
      {"last_used", "INTEGER", "1", "0", "0"}}},
};

// Named indexes: name, table, columns.
const Rows kIndexes = {
    {"collection_games_game", "collection_games", "game_id"},
    {"games_installed", "games", "installed,hidden"},
    {"passkeys_user", "passkeys", "user_id"},
    {"sessions_user", "sessions", "user_id"},
};

// UNIQUE constraints (SQLite's own indexes, primary keys of WITHOUT-rowid style included): table, columns.
const Rows kUniques = {
    {"collection_games", "collection_id,game_id"},
    {"games", "store,store_id"},
    {"invites", "token_hash"},
    {"passkeys", "credential_id"},
    {"play_time", "user_id,day"},
    {"sessions", "token_hash"},
    {"settings", "key"},
    {"trusted_devices", "token_hash"},
    {"users", "username_idx"},
};

// Foreign keys: table, column, referenced table, referenced column, on delete.
const Rows kForeignKeys = {
    {"collection_games", "collection_id", "collections", "id", "CASCADE"},
    {"collection_games", "game_id", "games", "id", "CASCADE"},
    {"game_overrides", "game_id", "games", "id", "CASCADE"},
    {"invites", "created_by", "users", "id", "CASCADE"},
    {"passkeys", "user_id", "users", "id", "CASCADE"},
    {"play_time", "user_id", "users", "id", "CASCADE"},
    {"prefs", "user_id", "users", "id", "CASCADE"},
    {"sessions", "user_id", "users", "id", "CASCADE"},
    {"trusted_devices", "created_by", "users", "id", "SET NULL"},
    {"user_limits", "user_id", "users", "id", "CASCADE"},
    {"user_totp", "user_id", "users", "id", "CASCADE"},
};

// Compares in both directions: an extra table, column, index or foreign key fails as surely as a
// missing one, because whole result sets are compared and not looked up one by one.
TEST_F(StoreTest, MigratedFileHasExactlyTheSchema) {
  // `std::map` iterates its keys in the same byte order that SQLite's default collation sorts by,
  // so both lists line up without a sort. SQLite's own `sqlite_sequence` table would be listed
  // here as well, so the match also means no table uses AUTOINCREMENT.
  Rows tables = sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  Rows wantTables;
  for (const auto& [name, cols] : kColumns) wantTables.push_back({name});
  EXPECT_EQ(tables, wantTables);

  // Columns are checked table by table, with the table's name added to the failure, since the rows
  // themselves don't say where they came from.
  for (const auto& [table, cols] : kColumns) {
    // `notnull` is an SQLite keyword and must be quoted. `dflt_value` is the SQL text of the
    // default, so an empty-string default reads as two quote characters, while no default reads as
    // NULL. Ordering by `cid` makes the declaration order of the columns part of the check.
    EXPECT_EQ(sql("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" + table +
                  "') ORDER BY cid"),
              cols)
        << table;
  }

  // Indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints have no SQL text, so `m.sql
  // IS NOT NULL` leaves just the ones created by name. The inner SELECT sorts by `seqno` before
  // joining the names, because column order matters in an index: "installed,hidden" is not
  // "hidden,installed".
  EXPECT_EQ(sql("SELECT m.name, m.tbl_name, (SELECT group_concat(name, ',') FROM "
                "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                "FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name"),
            kIndexes);
  // Here the automatic indexes are wanted. An INTEGER PRIMARY KEY is the rowid itself and has no
  // index, so `users` yields only `username_idx`, while the text key of `settings` and the
  // two-column key of `collection_games` do appear.
  EXPECT_EQ(sql("SELECT m.name, (SELECT group_concat(name, ',') FROM "
                "(SELECT ii.name FROM pragma_index_info(il.name) ii ORDER BY ii.seqno)) "
                "FROM sqlite_master m, pragma_index_list(m.name) il "
                "WHERE m.type = 'table' AND il.\"unique\" = 1 ORDER BY m.name, il.name"),
            kUniques);
  // `from`, `table` and `to` are keywords, hence the quotes. The one SET NULL rule, on
  // `trusted_devices.created_by`, works only because that column may be NULL; the other references
  // go away with their parent row.
  EXPECT_EQ(sql("SELECT m.name, fk.\"from\", fk.\"table\", fk.\"to\", fk.on_delete "
                "FROM sqlite_master m, pragma_foreign_key_list(m.name) fk "
                "WHERE m.type = 'table' ORDER BY m.name, fk.\"from\""),
            kForeignKeys);

  // Migrations add a row each instead of overwriting a single number, so the whole list is
  // expected.
  EXPECT_EQ(sql("SELECT version FROM schema_version ORDER BY version"), (Rows{{"1"}, {"2"}, {"3"}}));
  // WAL mode is recorded in the database file, so this separate connection reports it although it
  // never set it.
  EXPECT_EQ(sql("PRAGMA journal_mode"), (Rows{{"wal"}}));
}

// The role and store lists are enforced by the database itself, so a bad value is refused even
// when SQL is run directly.
TEST_F(StoreTest, CheckConstraintsRejectUnknownRolesAndStores) {
  // The statements fill in the NOT NULL columns that have no default, so a missing value is not
  // what stops the insert.
  for (const char* q : {"INSERT INTO users (username_enc, username_idx, password_hash, role, color, created_at) "
                        "VALUES (x'01', x'01', 'h', 'owner', '#000000', 1)",
                        "INSERT INTO invites (token_hash, role, created_by, created_at, expires_at) "
                        "VALUES (x'01', 'guest', 1, 1, 2)",
                        "INSERT INTO games (store, store_id, title, added_at, seen_at) VALUES ('itch', '1', 't', 1, 1)"}) {
    auto r = store->exec(ctx, q);
    ASSERT_FALSE(r) << q;
    EXPECT_NE(r.error().message().find("constraint failed"), std::string::npos) << r.error().message();
  }
}

TEST_F(StoreTest, ReopeningRunsNoMigration) {
  // Closing first makes the second open behave like a program restart on an existing file.
  ASSERT_TRUE(store->Close());
  auto again = Store::Open(ctx, dir.path);
  ASSERT_TRUE(again) << again.error().message();
  // A migration that ran again would either fail on tables that already exist or leave a second
  // version row.
  EXPECT_EQ(sql("SELECT version FROM schema_version ORDER BY version"), (Rows{{"1"}, {"2"}, {"3"}}));
}

TEST_F(StoreTest, NewerSchemaIsRefusedAndTheFileIsLeftAlone) {
  ASSERT_TRUE(store->SetSetting(ctx, "server_name", "den"));
  // When the last connection closes, SQLite moves the write-ahead log into the main file. Without
  // this, the byte comparison below could miss data still sitting in the log.
  ASSERT_TRUE(store->Close());
  // Stands for a file written by a later build: 4 is one above the newest migration known here.
  // Adding a migration means raising this number, the numbers in the expected message and the
  // version lists in these tests.
  raw(file(), "INSERT INTO schema_version (version) VALUES (4)");
  const std::string before = readFile(file());
  // `readFile` gives an empty string for a file it can't open, and two empty strings would compare
  // equal below.
  ASSERT_FALSE(before.empty());

  auto s = Store::Open(ctx, dir.path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "store: database is from a newer version of hearthplay (schema 4, this build knows 3)");
  // Compared before `sql()` opens its own read-write connection, so that only the refused open
  // could have changed the bytes.
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(sql("SELECT version FROM schema_version ORDER BY version"), (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
}

// Uses no fixture, because `StoreTest` would have migrated the file before the obstacle could be
// put in it.
TEST(StoreMigrate, FailedMigrationRollsBackOnlyItself) {
  TempDir dir;
  const auto file = dir.path / "hearthplay.db";
  // A table in the way of the last statement of migration 3.
  {
    sqlite3* db = nullptr;
    // `sqlite3_open` creates the file, so the store later finds a database with one table and no
    // recorded version.
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE passkeys (x); INSERT INTO passkeys VALUES (7);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  auto s = Store::Open(Context::background(), dir.path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "store: migration 3: table passkeys already exists");
  // Migrations 1 and 2 were committed on their own and stay, so a later open could carry on from
  // version 2.
  EXPECT_EQ(raw(file, "SELECT version FROM schema_version ORDER BY version"), (Rows{{"1"}, {"2"}}));
  // `collections` and `user_totp` belong to the full schema but are missing here: migration 3 had
  // made them before its last statement failed, and the rollback took them away. The `passkeys` in
  // the result is the planted table.
  EXPECT_EQ(raw(file,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                "('users', 'games', 'settings', 'collections', 'user_totp', 'passkeys') ORDER BY name"),
            (Rows{{"games"}, {"passkeys"}, {"settings"}, {"users"}}));
  // The planted row survives, so the existing table was neither dropped nor replaced.
  EXPECT_EQ(raw(file, "SELECT x FROM passkeys"), (Rows{{"7"}}));
}

TEST(StoreOpen, OpenErrors) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "junk");
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the store opens it.
    std::ofstream(dir.path / "junk" / "hearthplay.db") << std::string(4096, 'x');
  }
  // SQLite can create a missing file but not a missing folder, which gives the first error. The
  // second comes from content that lacks the SQLite file header.
  const struct {
    std::filesystem::path dataDir;
    std::string want;
  } cases[] = {
      {dir.path / "missing", "store: open: unable to open database file"},
      {dir.path / "junk", "store: open: file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = Store::Open(Context::background(), c.dataDir);
    ASSERT_FALSE(s) << c.dataDir;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // A file that is not a database must be left as it was, not overwritten with a new one.
  EXPECT_EQ(readFile(dir.path / "junk" / "hearthplay.db"), std::string(4096, 'x'));
}

// Windows file names can't hold "?"; the other URI characters still make the point there.
const char* const kUriLikeName = std::filesystem::path::preferred_separator == '\\' ? "a#b%3fc%41d" : "a#b?c%41d";

// In a URI, "#" and "?" end the path and "%41" means "A". Read that way, "a#b?c%41d" would be cut
// to "a", and a database of that name would appear beside the folder instead of inside it.
TEST(StoreOpen, FolderNamesThatLookLikeUriSyntaxOpenTheNamedFile) {
  TempDir dir;
  const auto odd = dir.path / kUriLikeName;
  std::filesystem::create_directory(odd);
  {
    auto s = Store::Open(Context::background(), odd);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->SetSetting(Context::background(), "k", "v"));
  }
  EXPECT_TRUE(std::filesystem::exists(odd / "hearthplay.db"));
  // The only entry allowed in the temporary folder is the oddly named folder itself; a stray file
  // "a" would make the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "a file was made outside the folder";
}

// Another program's database, read with the store's statements: the file must exist (it is
// never made), values come back with their SQLite types, and a context that ends stops the read.
TEST(Database, ReadsAnExistingFileOnly) {
  TempDir dir;
  const auto odd = dir.path / (std::string(kUriLikeName) + ".db");
  // The file doesn't exist yet, so opening must fail; the next check makes sure that the attempt
  // didn't create it.
  EXPECT_FALSE(Database::Open(odd, std::chrono::seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(odd)) << "opening made the file";

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(odd.string().c_str(), &db), SQLITE_OK);
    // The column has no declared type, so SQLite converts nothing: ' 8 ' stays text with its
    // spaces, and each row keeps a different storage class.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (7), (' 8 '), (NULL), (1.5), (x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto db = Database::Open(odd, std::chrono::seconds(1));
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  std::vector<Arg::Kind> kinds;
  ASSERT_TRUE(db->with(ctx, [&](Conn& c) {
    return c.each(ctx, "SELECT v FROM t ORDER BY rowid", {}, [&](const Stmt& st) -> Result<void> {
      // The kind is asked for on each row, because in SQLite the type belongs to the value and not
      // to the column.
      kinds.push_back(st.kind(0));
      return ok();
    });
  }));
  EXPECT_EQ(kinds, (std::vector{Arg::Kind::Int, Arg::Kind::Text, Arg::Kind::Null, Arg::Kind::Real, Arg::Kind::Blob}));

  const Context done = Context::background().withCancel();
  done.cancel();
  bool ran = false;
  // With a context that has already ended, `with` returns the context's error without calling the
  // function, which `ran` proves.
  auto r = db->with(done, [&](Conn&) -> Result<void> {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST(Database, AStatementRunsAgainWithNewValuesAndInsideItsOwnWalk) {
  // Compiled statements are kept for the next run of the same text: a run must see only its
  // own values, also while an outer run of that text is still reading rows.
  TempDir dir;
  const auto file = dir.path / "n.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto db = Database::Open(file, std::chrono::seconds(1));
  ASSERT_TRUE(db) << db.error().message();
  const Context ctx = Context::background();
  constexpr std::string_view kAtLeast = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  // Runs the shared text from a given lower bound and collects what it sees. The same helper
  // serves inside the outer walk and after it, so those runs differ only in their bound value.
  auto walk = [&](Conn& c, std::int64_t from) {
    std::vector<std::int64_t> seen;
    EXPECT_TRUE(c.each(ctx, kAtLeast, {from}, [&](const Stmt& st) -> Result<void> {
      seen.push_back(st.getInt(0));
      return ok();
    }));
    return seen;
  };
  std::vector<std::vector<std::int64_t>> inner;
  std::vector<std::int64_t> outer;
  ASSERT_TRUE(db->with(ctx, [&](Conn& c) -> Result<void> {
    // The outer run is bound to 2 and should visit 2 and 3, whatever the inner runs do meanwhile.
    HP_CHECK(c.each(ctx, kAtLeast, {2}, [&](const Stmt& st) -> Result<void> {
      outer.push_back(st.getInt(0));
      // At 2 the inner walk starts from 1 and sees 1, 2, 3; at 3 it starts from 2 and sees 2, 3.
      // If it shared the outer run's compiled statement, rebinding and stepping it would disturb
      // the outer position.
      inner.push_back(walk(c, st.getInt(0) - 1));
      return ok();
    }));
    // Run after the nested walks have ended: a bound value left over from them would show up as
    // extra rows.
    EXPECT_EQ(walk(c, 3), (std::vector<std::int64_t>{3}));
    // A statement that doesn't compile must report an error and leave the connection fit for the
    // run that follows.
    EXPECT_FALSE(c.each(ctx, "SELECT nope FROM t", {}, [](const Stmt&) -> Result<void> { return ok(); }));
    EXPECT_EQ(walk(c, 1), (std::vector<std::int64_t>{1, 2, 3}));
    return ok();
  }));
  EXPECT_EQ(outer, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(inner, (std::vector<std::vector<std::int64_t>>{{1, 2, 3}, {2, 3}}));
}

TEST_F(StoreTest, Settings) {
  auto missing = store->Setting(ctx, "server_name");
  // A key that was never set is a successful read holding an empty optional, which callers can
  // tell apart from a stored empty string, checked below.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->SetSetting(ctx, "server_name", "first"));
  // Setting an existing key replaces its value, so the table ends with one row for it.
  ASSERT_TRUE(store->SetSetting(ctx, "server_name", "second"));
  ASSERT_TRUE(store->SetSetting(ctx, "empty", ""));
  EXPECT_EQ(store->Setting(ctx, "server_name").value(), std::optional<std::string>("second"));
  EXPECT_EQ(store->Setting(ctx, "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(sql("SELECT key, value FROM settings ORDER BY key"), (Rows{{"empty", ""}, {"server_name", "second"}}));
}

TEST_F(StoreTest, TxCommitsOrRollsBackAndReturnsTheFunctionsError) {
  const Error mine = Error::fixed("test: stop");
  auto r = store->tx(ctx, [&](Tx& t) -> Result<void> {
    HP_CHECK(t.exec(ctx, "INSERT INTO settings (key, value) VALUES ('a', '1')"));
    // `wrap` puts "inner: " in front of the message but keeps the identity of `mine`, so `is()`
    // still matches after the error has passed through `tx`.
    return fail(mine.wrap("inner"));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), mine));
  EXPECT_EQ(r.error().message(), "inner: test: stop");
  // The insert itself had succeeded, so its absence shows that the returned error undid it.
  EXPECT_FALSE(store->Setting(ctx, "a").value().has_value());

  ASSERT_TRUE(store->tx(ctx, [&](Tx& t) -> Result<void> {
    HP_CHECK(t.exec(ctx, "INSERT INTO settings (key, value) VALUES ('b', '2')"));
    return ok();
  }));
  EXPECT_EQ(store->Setting(ctx, "b").value(), std::optional<std::string>("2"));

  // A failing statement inside leaves the transaction rolled back and the store usable.
  r = store->tx(ctx, [&](Tx& t) -> Result<void> {
    HP_CHECK(t.exec(ctx, "INSERT INTO settings (key, value) VALUES ('c', '3')"));
    // Key 'b' was committed by the transaction before, so this insert breaks the unique key, and
    // `HP_CHECK` hands the error out before `ok()` is reached.
    HP_CHECK(t.exec(ctx, "INSERT INTO settings (key, value) VALUES ('b', 'dup')"));
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(isUnique(r.error())) << r.error().message();
  EXPECT_FALSE(store->Setting(ctx, "c").value().has_value());
  // A transaction left open on the connection would get in the way of this write.
  EXPECT_TRUE(store->SetSetting(ctx, "d", "4"));
}

TEST_F(StoreTest, TxHoldsTheConnectionUntilItEnds) {
  auto r = store->tx(ctx, [&](Tx& t) -> Result<void> {
    // A statement on the store itself from inside the transaction would wait for itself.
    auto inner = store->SetSetting(ctx, "x", "1");
    // `ctx` has no deadline, so a call that waited here would hang the test; the store has to
    // return an error instead.
    EXPECT_FALSE(inner);

    // Another task waits for the connection; it gives up when its context ends.
    Result<std::optional<std::string>> other = std::optional<std::string>();
    // The thread lives entirely within the transaction, so the connection can't come free during
    // its 50 ms and the deadline is the only way out.
    std::thread th([&] {
      auto waiting = Context::background().withTimeout(std::chrono::milliseconds(50));
      other = store->Setting(waiting, "x");
    });
    // Joined before `other` is read, since the thread writes to it by reference.
    th.join();
    EXPECT_FALSE(other);
    // EXPECT_FALSE doesn't stop the test, so this guards against asking a successful result for
    // its error.
    if (!other) {
      EXPECT_TRUE(is(other.error(), ErrDeadlineExceeded)) << other.error().message();
    }
    return ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  // The same write that was refused inside the transaction works once it has ended.
  EXPECT_TRUE(store->SetSetting(ctx, "x", "2"));
}

TEST_F(StoreTest, EndedContextsRunNothing) {
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto r = store->SetSetting(cancelled, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));

  // Cancelled while the transaction's function runs: nothing is kept.
  auto mid = Context::background().withCancel();
  r = store->tx(mid, [&](Tx& t) -> Result<void> {
    HP_CHECK(t.exec(mid, "INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    // Cancelled after the insert worked and before the commit. The function still returns `ok()`,
    // so `tx` has to look at the context itself before it keeps anything.
    mid.cancel();
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  // Read through `ctx`, because `mid` has ended and would be refused.
  EXPECT_FALSE(store->Setting(ctx, "k").value().has_value());
}

TEST(StoreHelpers, AffectedOneAndIsUnique) {
  EXPECT_TRUE(affectedOne(ExecResult{0, 1}));
  // The second field is the row count that decides: 5 in the first field doesn't help when the
  // count is 0.
  auto none = affectedOne(ExecResult{5, 0});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoRow));
  // An earlier failure passes through with its own message instead of turning into `ErrNoRow`.
  auto passed = affectedOne(Result<ExecResult>(fail("boom")));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "boom");

  // These errors are built from text alone, so `isUnique` must tell them apart by the message.
  // Other constraint failures and an empty error don't count.
  EXPECT_TRUE(isUnique(Error("UNIQUE constraint failed: users.username_idx")));
  EXPECT_FALSE(isUnique(Error("NOT NULL constraint failed: users.role")));
  EXPECT_FALSE(isUnique(Error()));
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store->Close());
  // Closing twice is allowed and succeeds both times.
  ASSERT_TRUE(store->Close());
  // After closing, a query returns a plain error that callers can handle like other failures.
  auto r = store->CountUsers(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: database is closed");
}

}  // namespace
}  // namespace hp::store
