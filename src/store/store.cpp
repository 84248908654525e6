/*
 * Opens the database, brings its schema up to date, and runs transactions and single statements on
 * the one connection. Open configures the connection under a Hold, lets that Hold go, and only
 * then migrates, because migrate takes the connection again for itself. The transaction,
 * single-statement and settings calls share one pattern: acquire a Hold, build a Conn or Tx over
 * the same Db, run, and release when the scope ends. Failures travel as Result values; opening,
 * migrating and closing add a "store:" prefix to them.
 */
#include "store/store.h"

#include <array>
#include <cstring>
#include <string>

#include "store/internal.h"

namespace hp::store {

namespace {

// The schema, one script per migration, applied in order and never edited once shipped:
// a database records which of them it has.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1: accounts
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username_enc BLOB NOT NULL,
  username_idx BLOB NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member', 'restricted')),
  color TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device TEXT NOT NULL,
  remember INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE invites (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member', 'restricted')),
  created_by INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE prefs (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  data TEXT NOT NULL
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  user_id INTEGER,
  event TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
)sql",
    // 2: catalog and settings
    R"sql(
CREATE TABLE games (
  id INTEGER PRIMARY KEY,
  store TEXT NOT NULL CHECK (store IN ('steam', 'gog', 'epic')),
  store_id TEXT NOT NULL,
  title TEXT NOT NULL,
  install_dir TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  launch TEXT NOT NULL DEFAULT '{}',
  installed INTEGER NOT NULL DEFAULT 1,
  hidden INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  last_played INTEGER NOT NULL DEFAULT 0,
  meta TEXT NOT NULL DEFAULT '{}',
  meta_at INTEGER NOT NULL DEFAULT 0,
  art TEXT NOT NULL DEFAULT '{}',
  art_sources TEXT NOT NULL DEFAULT '{}',
  art_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (store, store_id)
);
CREATE INDEX games_installed ON games(installed, hidden);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 3: collections and household
    R"sql(
CREATE TABLE collections (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE collection_games (
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  game_id INTEGER NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  PRIMARY KEY (collection_id, game_id)
);
CREATE INDEX collection_games_game ON collection_games(game_id);
CREATE TABLE game_overrides (
  game_id INTEGER PRIMARY KEY REFERENCES games(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  art TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE user_limits (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  allowed_collections TEXT,
  daily_minutes INTEGER NOT NULL DEFAULT 0,
  pin_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE play_time (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  seconds INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, day)
);
CREATE TABLE trusted_devices (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE user_totp (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  secret_enc BLOB NOT NULL,
  enabled_at INTEGER NOT NULL DEFAULT 0,
  recovery TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE passkeys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  credential_id BLOB NOT NULL UNIQUE,
  data TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX passkeys_user ON passkeys(user_id);
)sql",
};

}  // namespace

// Defined here because the header only declares detail::Db, and destroying a unique_ptr needs the
// complete type. A moved-from Store has a null db_, which AccountsVersion and Close check for.
Store::Store(std::unique_ptr<detail::Db> db) : db_(std::move(db)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

// Every row the connection inserts, updates or deletes passes here, also rows a cascade or a
// trigger removes, so no writer can forget to move the accounts version. (The truncating
// DELETE without WHERE skips this hook, but SQLite never takes that path for tables under
// foreign keys, as both of these are.)
void onRowWritten(void* p, int, const char*, const char* table, sqlite3_int64) {
  // Runs inside the step that writes the row, so it must not use the connection itself. The
  // counter is atomic because AccountsVersion reads it without taking the lock.
  if (std::strcmp(table, "sessions") == 0 || std::strcmp(table, "users") == 0)
    static_cast<detail::Db*>(p)->accountsVersion.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

// Takes no Hold, so it answers at once even while a long transaction has the connection. Counting
// starts at 1, which keeps the 0 of a moved-from store apart from a fresh counter.
std::uint64_t Store::AccountsVersion() const {
  return db_ ? db_->accountsVersion.load(std::memory_order_acquire) : 0;
}

Result<Store> Store::Open(const Context& ctx, const std::filesystem::path& dataDir) {
  auto db = detail::open(dataDir / "hearthplay.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  if (!db) return wrap(db.error(), "store: open");
  // Registered before any statement runs, so no write goes uncounted. The hook keeps the address
  // of the heap-allocated Db, which stays the same when the unique_ptr moves into the Store below
  // and when the Store itself is moved.
  sqlite3_update_hook((*db)->h, &onRowWritten, db->get());

  Store s(std::move(*db));
  {
    // The block ends this Hold before migrate runs: the mutex is not recursive, so acquiring it
    // again on this thread could not succeed.
    HP_TRY(auto held, detail::Hold::acquire(s.db_.get(), ctx));
    Conn c(s.db_.get());
    // The connection settings, then a first statement that reads the file.
    for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                                    "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL",
                                    "SELECT COUNT(*) FROM sqlite_master"}) {
      // SQLite ignores a change of foreign_keys inside a transaction and does not store it in the
      // file, so it is set here on each open, outside any transaction. The ON DELETE clauses of
      // the schema depend on it.
      if (auto r = c.exec(ctx, pragma); !r) return wrap(r.error(), "store: open");
    }
  }
  HP_CHECK(s.migrate(ctx));
  return s;
}

Result<void> Store::Close() {
  if (!db_) return ok();
  // Waits for the running statement or transaction, then nothing else can start.
  std::lock_guard lk(db_->mu);
  if (!db_->h) return ok();
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so the kept ones go
  // first.
  db_->dropStatements();
  const int rc = sqlite3_close(db_->h);
  if (rc != SQLITE_OK) return wrap(detail::sqliteError(db_->h, rc), "store: close");
  // The null handle marks the store as closed, which makes a second Close succeed without doing
  // anything. After a failed close the handle stays, so Close can be tried again.
  db_->h = nullptr;
  return ok();
}

Result<void> Store::migrate(const Context& ctx) {
  auto current = with(ctx, [&](Conn& c) -> Result<std::int64_t> {
    HP_CHECK(c.exec(ctx, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    // MAX over an empty table is NULL; COALESCE turns it into 0, so a new database starts with
    // migration 1.
    return c.scalar(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  });
  if (!current) return wrap(current.error(), "store: migrate");
  if (*current > kSchemaVersion)
    return failf("store: database is from a newer version of hearthplay (schema {}, this build knows {})", *current,
                 kSchemaVersion);
  // A database at version 1 runs kMigrations[1] and kMigrations[2] and records 2 and 3; one at
  // version 3 skips the loop. Raise kSchemaVersion together with adding a script, since an array
  // slot without one would be empty text.
  for (std::int64_t n = *current + 1; n <= kSchemaVersion; ++n) {
    // Script and version row commit together, as SQLite rolls back schema changes too. If
    // migration 3 fails, 1 and 2 stay recorded and the next Open resumes at 3.
    auto applied = tx(ctx, [&](Tx& t) -> Result<void> {
      HP_CHECK(t.script(ctx, kMigrations[static_cast<std::size_t>(n - 1)]));
      HP_CHECK(t.exec(ctx, "INSERT INTO schema_version (version) VALUES (?)", {n}));
      return ok();
    });
    if (!applied) return wrap(applied.error(), fmt::format("store: migration {}", n));
  }
  return ok();
}

Result<void> Store::tx(const Context& ctx, const std::function<Result<void>(Tx&)>& fn) {
  HP_TRY(auto held, detail::Hold::acquire(db_.get(), ctx));
  Tx t(db_.get());
  // Runs before the Rollback guard exists, since a failed BEGIN leaves nothing to undo. The guard
  // is declared after the Hold and so is destroyed first, while the connection is still held.
  HP_CHECK(t.exec(ctx, "BEGIN"));

  // Rolls back on every way out that did not commit, including an exception from fn.
  struct Rollback {
    detail::Db* db;
    const Context& ctx;
    ~Rollback() {
      // Autocommit is on again after a successful COMMIT, and also when SQLite has already rolled
      // back by itself after a severe error; a ROLLBACK would then fail.
      if (!db->h || sqlite3_get_autocommit(db->h)) return;
      db->ctx = nullptr;  // never interrupt the rollback itself
      sqlite3_exec(db->h, "ROLLBACK", nullptr, nullptr, nullptr);
      db->ctx = &ctx;
    }
  } rollback{db_.get(), ctx};

  if (auto r = fn(t); !r) return r;
  // A context that ended while fn ran means its caller has given up: nothing is kept.
  if (ctx.done()) return fail(ctx.err());
  // A failed COMMIT can leave the transaction open; Rollback then ends it.
  HP_CHECK(t.exec(ctx, "COMMIT"));
  return ok();
}

// Outside a transaction the statement commits by itself. Called from inside the function given to
// tx, it fails instead of waiting, because that thread already holds the connection.
Result<ExecResult> Store::exec(const Context& ctx, std::string_view sql, Args args) {
  return with(ctx, [&](Conn& c) { return c.exec(ctx, sql, args); });
}

Result<std::optional<std::string>> Store::Setting(const Context& ctx, std::string_view key) {
  return with(ctx, [&](Conn& c) -> Result<std::optional<std::string>> {
    std::optional<std::string> value;
    // The found flag is not needed: without a row the callback never runs and value stays nullopt,
    // which differs from a setting stored as empty text.
    HP_CHECK(c.one(ctx, "SELECT value FROM settings WHERE key = ?", {key}, [&](const Stmt& st) -> Result<void> {
      value = st.getText(0);
      return ok();
    }));
    return value;
  });
}

Result<void> Store::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  return with(ctx, [&](Conn& c) -> Result<void> {
    // One upsert needs no transaction around it. Setting a key to "a" and then to "b" leaves a
    // single row holding "b", because excluded names the row that could not be inserted.
    HP_CHECK(c.exec(ctx,
                    "INSERT INTO settings (key, value) VALUES (?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    {key, value}));
    return ok();
  });
}

}  // namespace hp::store
