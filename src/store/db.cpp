/*
 * Wraps a SQLite connection so that one thread at a time uses it and a caller's context can stop a
 * wait or a running statement. Database::with takes the connection through Hold::acquire, lends it
 * to a callback as a Conn and gives it back afterwards. Conn compiles SQL or reuses a kept
 * statement; Stmt binds, steps and reads it, and on release returns it to its slot in the Db. The
 * Hold also publishes the context that the progress handler polls, so statements should run while
 * it is alive.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "store/internal.h"

namespace hp::store {

namespace detail {

void Db::dropStatements() {
  for (auto& [sql, stmt] : statements)
    if (stmt) sqlite3_finalize(stmt);
  statements.clear();
}

// Statements go first: sqlite3_close_v2 keeps a connection open in the background until its last
// statement is finalized.
Db::~Db() {
  dropStatements();
  if (h) sqlite3_close_v2(h);
}

// The owner check comes before the lock because a nested call would otherwise wait for a lock its
// own thread holds. Waiting is done in 20 ms slices so that an ended context is noticed between
// them.
Result<Hold> Hold::acquire(Db* db, const Context& ctx) {
  if (!db) return fail("store: database is closed");
  if (db->owner.load() == std::this_thread::get_id())
    return fail("store: the connection is already held by this thread (a store call inside its own transaction?)");
  if (ctx.done()) return fail(ctx.err());
  // Waiting callers give up when their context ends; the holder keeps the connection.
  while (!db->mu.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.done()) return fail(ctx.err());
  }
  // Checked again under the lock. No Hold exists yet, so the unlock has to be done by hand.
  if (!db->h) {
    db->mu.unlock();
    return fail("store: database is closed");
  }
  db->owner.store(std::this_thread::get_id());
  // Only the address is kept, so the caller's context must outlive the Hold.
  db->ctx = &ctx;
  return Hold(db);
}

// Context and owner are cleared before the unlock; done afterwards, this could wipe out the values
// of the next holder.
Hold::~Hold() {
  if (!db_) return;
  db_->ctx = nullptr;
  db_->owner.store(std::thread::id{});
  db_->mu.unlock();
}

Error sqliteError(sqlite3* h, int rc) {
  // The connection's message is the detailed one ("UNIQUE constraint failed: users.username_idx").
  if (h && sqlite3_errcode(h) == rc) return Error(sqlite3_errmsg(h));
  // The connection's last error is a different one, so its text would mislead; the generic text
  // for rc is used.
  return Error(sqlite3_errstr(rc));
}

namespace {
// A nonzero result makes SQLite abort the running statement with SQLITE_INTERRUPT, which stepError
// turns back into the context's error.
int progressHandler(void* p) {
  const auto* db = static_cast<const Db*>(p);
  return db->ctx && db->ctx->done() ? 1 : 0;
}
}  // namespace

Result<std::unique_ptr<Db>> open(const std::filesystem::path& file, int flags) {
  auto db = std::make_unique<Db>();
  const std::string uri = uriFor(file);
  const int rc = sqlite3_open_v2(uri.c_str(), &db->h, flags | SQLITE_OPEN_URI, nullptr);
  // From here on every way out closes the handle (Db's destructor).
  if (rc != SQLITE_OK) return fail(sqliteError(db->h, rc));
  // The handler keeps the raw Db address, which stays valid when the unique_ptr is moved. It runs
  // roughly every 1000 virtual machine instructions, so even a long query that yields no rows can
  // be stopped.
  sqlite3_progress_handler(db->h, 1000, &progressHandler, db.get());
  return db;
}

// The ids 1, 2 and 3 give "[1,2,3]"; an empty span gives "[]", still valid JSON.
std::string idsJSON(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

}  // namespace detail

namespace {

// Maps an interrupted statement back to the reason: the holder's context ended.
Error stepError(detail::Db* db, int rc) {
  if (rc == SQLITE_INTERRUPT && db->ctx && db->ctx->done()) return db->ctx->err();
  return detail::sqliteError(db->h, rc);
}

int bindOne(sqlite3_stmt* s, int i, const Arg& a) {
  // A null data pointer would bind NULL, so empty text and blobs point at a real byte.
  static const char empty[1] = {0};
  switch (a.kind()) {
    case Arg::Kind::Null:
      return sqlite3_bind_null(s, i);
    case Arg::Kind::Int:
      return sqlite3_bind_int64(s, i, a.asInt());
    case Arg::Kind::Real:
      return sqlite3_bind_double(s, i, a.asReal());
    case Arg::Kind::Text: {
      auto t = a.asText();
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument need not
      // outlive the bind.
      return sqlite3_bind_text64(s, i, t.empty() ? empty : t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Arg::Kind::Blob: {
      auto b = a.asBlob();
      return sqlite3_bind_blob64(s, i, b.empty() ? static_cast<const void*>(empty) : b.data(), b.size(),
                                 SQLITE_TRANSIENT);
    }
  }
  return SQLITE_MISUSE;
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), db_(o.db_), slot_(std::exchange(o.slot_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its slot or is finalized before its pointers are
    // overwritten, otherwise it would leak.
    release();
    s_ = std::exchange(o.s_, nullptr);
    db_ = o.db_;
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!s_) return;
  // An empty slot means the kept place is free. A statement without a slot, or whose slot has been
  // filled meanwhile, is finalized instead.
  if (slot_ && !*slot_) {
    // Kept for the next run: nothing of this run (its read, its bound values) stays behind.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *slot_ = s_;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  slot_ = nullptr;
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(stepError(db_, rc));
}

Result<void> Stmt::bind(Args args) {
  // SQLite treats unbound parameters as NULL without complaint, so a wrong count is caught here.
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(s_))
    return failf("store: statement takes {} arguments, got {}", sqlite3_bind_parameter_count(s_), args.size());
  // SQLite numbers parameters from 1, while the column getters below count from 0.
  int i = 1;
  for (const Arg& a : args) {
    if (int rc = bindOne(s_, i++, a); rc != SQLITE_OK) return fail(detail::sqliteError(db_->h, rc));
  }
  return ok();
}

Result<void> Stmt::rebind(Args args) {
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
  // come first.
  reset();
  sqlite3_clear_bindings(s_);
  return bind(args);
}

// sqlite3_reset repeats the last step's error, which step() has returned already.
void Stmt::reset() { sqlite3_reset(s_); }

Arg::Kind Stmt::kind(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER:
      return Arg::Kind::Int;
    case SQLITE_FLOAT:
      return Arg::Kind::Real;
    case SQLITE_TEXT:
      return Arg::Kind::Text;
    case SQLITE_BLOB:
      return Arg::Kind::Blob;
    default:
      return Arg::Kind::Null;
  }
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::int64_t Stmt::getInt(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::getText(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // Asked for after sqlite3_column_text, which may convert the value and so change its length.
  // Using the length keeps text with zero bytes inside whole.
  const int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Stmt::getBlob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become empty
  // Bytes, and isNull tells them apart.
  return p ? Bytes(p, p + n) : Bytes();
}

// ---- Conn ----

Result<Stmt> Conn::prepared(const Context& ctx, std::string_view sql) {
  HP_TRY(Stmt st, compile(ctx, sql));
  if (!st.s_) return fail("store: empty statement");
  return st;
}

Result<Stmt> Conn::prepare(const Context& ctx, std::string_view sql, Args args) {
  HP_TRY(Stmt st, compile(ctx, sql));
  // Empty SQL has no statement to bind; it is passed on, and exec accepts it while query refuses
  // it.
  if (st.s_) HP_CHECK(st.bind(args));
  return st;
}

// Lends out a kept statement by leaving null in its map entry, which marks the text as in use
// until release() puts it back. The Stmt holds the entry's address, so the entry must not be
// erased while the Stmt lives.
Result<Stmt> Conn::compile(const Context& ctx, std::string_view sql) {
  if (ctx.done()) return fail(ctx.err());
  // The SQL texts are constants of this program, so the kept statements stay few; the bound
  // is only a guard.
  constexpr std::size_t kMaxKept = 512;
  auto& kept = db_->statements;
  auto it = kept.find(sql);
  if (it != kept.end() && it->second) {
    // SQLite compiles it again by itself when the schema changed since.
    return Stmt(std::exchange(it->second, nullptr), db_, &it->second);
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_->h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                    nullptr);
  if (rc != SQLITE_OK) {
    Error err = detail::sqliteError(db_->h, rc);
    sqlite3_finalize(raw);
    return fail(std::move(err));
  }
  if (!raw) return Stmt(nullptr, db_);  // the text is only white space or a comment
  // A text already in use (the same statement run inside a walk over its own rows) gets a
  // statement of its own for this run.
  if (it != kept.end() || kept.size() >= kMaxKept) return Stmt(raw, db_);
  it = kept.emplace(std::string(sql), nullptr).first;
  return Stmt(raw, db_, &it->second);
}

Result<ExecResult> Conn::exec(const Context& ctx, std::string_view sql, Args args) {
  HP_TRY(Stmt st, prepare(ctx, sql, args));
  if (st.s_) {
    // Stepped to the end even if rows come back, since a statement takes full effect only once it
    // is done.
    for (;;) {
      HP_TRY(bool row, st.step());
      if (!row) break;
    }
  }
  // Both numbers belong to the connection and are read before it can pass to another holder.
  return ExecResult{sqlite3_last_insert_rowid(db_->h), sqlite3_changes64(db_->h)};
}

Result<Stmt> Conn::query(const Context& ctx, std::string_view sql, Args args) {
  HP_TRY(Stmt st, prepare(ctx, sql, args));
  if (!st.s_) return fail("store: empty query");
  return st;
}

Result<void> Conn::each(const Context& ctx, std::string_view sql, Args args,
                        const std::function<Result<void>(const Stmt&)>& onRow) {
  HP_TRY(Stmt st, query(ctx, sql, args));
  for (;;) {
    HP_TRY(bool row, st.step());
    if (!row) return ok();
    // An error from the callback ends the walk and is returned. The Stmt is only lent for the
    // call, and its columns change with the next step.
    HP_CHECK(onRow(st));
  }
}

Result<bool> Conn::one(const Context& ctx, std::string_view sql, Args args,
                       const std::function<Result<void>(const Stmt&)>& onRow) {
  HP_TRY(Stmt st, query(ctx, sql, args));
  HP_TRY(bool row, st.step());
  // No row is a plain false, not an error. Further rows are never fetched.
  if (!row) return false;
  HP_CHECK(onRow(st));
  return true;
}

Result<std::int64_t> Conn::scalar(const Context& ctx, std::string_view sql, Args args) {
  std::int64_t v = 0;
  HP_TRY(bool found, one(ctx, sql, args, [&](const Stmt& st) -> Result<void> {
    // A NULL in the first column reads as 0; only a missing row gives ErrNoRow.
    v = st.getInt(0);
    return ok();
  }));
  if (!found) return fail(ErrNoRow);
  return v;
}

// Compiles each statement just before running it, because a later one may need a table that an
// earlier one creates. Earlier statements are not undone here when a later one fails.
Result<void> Conn::script(const Context& ctx, std::string_view sql) {
  while (!sql.empty()) {
    if (ctx.done()) return fail(ctx.err());
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_->h, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      Error err = detail::sqliteError(db_->h, rc);
      sqlite3_finalize(raw);
      return fail(std::move(err));
    }
    Stmt st(raw, db_);
    // The tail points just past the compiled statement, so "A;B" leaves "B" for the next round.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (!raw) continue;
    for (;;) {
      HP_TRY(bool row, st.step());
      if (!row) break;
    }
  }
  return ok();
}

// ---- Database ----

Database::Database(std::unique_ptr<detail::Db> db) : db_(std::move(db)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::Open(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout) {
  // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new, empty database.
  HP_TRY(auto db, detail::open(file, SQLITE_OPEN_READWRITE));
  sqlite3_busy_timeout(db->h, static_cast<int>(busyTimeout.count()));
  return Database(std::move(db));
}

Result<void> Database::with(const Context& ctx, const std::function<Result<void>(Conn&)>& fn) {
  // Held until fn returns, so calling with() on the same database inside fn fails instead of
  // hanging.
  HP_TRY(auto held, detail::Hold::acquire(db_.get(), ctx));
  Conn c(db_.get());
  return fn(c);
}

// ---- helpers ----

std::string uriFor(const std::filesystem::path& file) {
  std::string out = "file:";
  // SQLite takes UTF-8 names on every system (std::string would be the ANSI code page on
  // Windows).
  const auto utf8 = file.u8string();
  for (char c : std::string(utf8.begin(), utf8.end())) {
    // Characters with a meaning in a URI are escaped, or SQLite would cut the name short or decode
    // it: "50%#1.db" becomes "file:50%25%231.db".
    switch (c) {
      case '\\':
        out += '/';
        break;
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isUnique(const Error& err) {
  // Matches SQLite's own message text, so an error reworded on the way up is no longer recognised.
  return !err.message().empty() && err.message().find("UNIQUE constraint failed") != std::string::npos;
}

Result<void> affectedOne(const Result<ExecResult>& r) {
  if (!r) return fail(r.error());
  // Only zero rows count as a miss; two or more also pass.
  if (r->rowsAffected == 0) return fail(ErrNoRow);
  return ok();
}

}  // namespace hp::store
