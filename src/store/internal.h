#pragma once
// Private to the store: the connection state and the lock that serialises its use.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

// The JSON array text of a list of ids, the one argument of json_each.
std::string idsJSON(std::span<const std::int64_t> ids);

}  // namespace hp::store::detail

namespace hp::store {

template <typename F>
auto Store::with(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto held = detail::Hold::acquire(db_.get(), ctx);
  if (!held) return std::unexpected(std::move(held).error());
  Conn c(db_.get());
  return f(c);
}

}  // namespace hp::store
