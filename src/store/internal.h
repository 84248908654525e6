#pragma once
// Private to the store: the connection state and the lock that serialises its use.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.h"

namespace hp::store::detail {

struct Db {
  sqlite3* h = nullptr;
  std::timed_mutex mu;
  // Who holds `mu`, so a statement run on the store from inside its own transaction fails
  // instead of waiting for itself forever.
  std::atomic<std::thread::id> owner{};
  // The holder's context; the progress handler interrupts a long statement when it ends.
  const Context* ctx = nullptr;
  // Moves after every change to the catalog tables (see Store::CatalogVersion).
  std::atomic<std::uint64_t> catalogVersion{1};
  // Moves with every row written to the users or sessions tables (see Store::AccountsVersion).
  std::atomic<std::uint64_t> accountsVersion{1};
  // Compiled statements by SQL text, kept for the next run of the same text: compiling costs
  // far more than running the short statements most operations are. A null entry is a
  // statement some Stmt has in use. Only touched while `mu` is held.
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;

  // Finalises the kept statements (before the connection closes).
  void dropStatements();
  ~Db();
};

// Holds the connection for one operation or transaction.
class Hold {
 public:
  static Result<Hold> acquire(Db* db, const Context& ctx);
  Hold(Hold&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  ~Hold();

 private:
  explicit Hold(Db* db) : db_(db) {}
  Db* db_;
};

// The error SQLite reports for the last call on `h`.
Error sqliteError(sqlite3* h, int rc);

// A connection to `file` opened with `flags` (SQLITE_OPEN_URI is added), whose long
// statements end when the holder's context does.
Result<std::unique_ptr<Db>> open(const std::filesystem::path& file, int flags);

// The JSON array text of a list of ids, the one argument of json_each.
std::string idsJSON(std::span<const std::int64_t> ids);

}  // namespace hp::store::detail

namespace hp::store {

// Reads the single row of `sql` with `scan`; no row is ErrNoRow.
template <typename T>
Result<T> getOne(Conn& c, const Context& ctx, std::string_view sql, Args args, T (*scan)(const Stmt&)) {
  T out{};
  HP_TRY(bool found, c.one(ctx, sql, args, [&](const Stmt& st) -> Result<void> {
    out = scan(st);
    return ok();
  }));
  if (!found) return fail(ErrNoRow);
  return out;
}

// Every row of `sql`, each read with `scan`.
template <typename T>
Result<std::vector<T>> getAll(Conn& c, const Context& ctx, std::string_view sql, Args args, T (*scan)(const Stmt&)) {
  std::vector<T> out;
  HP_CHECK(c.each(ctx, sql, args, [&](const Stmt& st) -> Result<void> {
    out.push_back(scan(st));
    return ok();
  }));
  return out;
}

// Only whether a change went through.
inline Result<void> justError(const Result<ExecResult>& r) {
  if (!r) return fail(r.error());
  return ok();
}

template <typename F>
auto Store::with(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto held = detail::Hold::acquire(db_.get(), ctx);
  if (!held) return std::unexpected(std::move(held).error());
  Conn c(db_.get());
  return f(c);
}

}  // namespace hp::store
