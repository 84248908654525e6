#pragma once
// The thin layer over SQLite that every store operation runs on: bound arguments, an
// RAII prepared statement, and the connection view handed out while the store's single
// connection is held. SQL text is always a constant; values only ever travel as bound
// arguments. The same layer reads other programs' databases (Database below).

#include <concepts>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hp::store {

using Bytes = std::vector<std::uint8_t>;

// A lookup found no row, or a change that had to touch one row touched none.
inline const Error ErrNoRow = Error::fixed("store: not found");
// An insert hit a UNIQUE constraint where the operation reports that as such.
inline const Error ErrDuplicate = Error::fixed("store: already exists");

// One bound argument. It refers to the caller's data, which must live until the call that
// takes it returns (true for arguments written inline in the call). Text and blobs are
// distinct on purpose: a digest bound as text never equals the same bytes stored as a blob.
class Arg {
 public:
  enum class Kind { Null, Int, Real, Text, Blob };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  template <std::integral T>
  Arg(T v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  template <std::integral T>
  Arg(const std::optional<T>& v) {
    if (v) {
      kind_ = Kind::Int;
      int_ = static_cast<std::int64_t>(*v);
    }
  }
  Arg(double v) : kind_(Kind::Real), real_(v) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(std::span<const std::uint8_t> b) : kind_(Kind::Blob), blob_(b) {}
  Arg(const Bytes& b) : kind_(Kind::Blob), blob_(b) {}

  Kind kind() const { return kind_; }
  std::int64_t asInt() const { return int_; }
  double asReal() const { return real_; }
  std::string_view asText() const { return text_; }
  std::span<const std::uint8_t> asBlob() const { return blob_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
  std::span<const std::uint8_t> blob_;
};

using Args = std::initializer_list<Arg>;

// What a statement that changes rows reports.
struct ExecResult {
  std::int64_t lastInsertId = 0;
  std::int64_t rowsAffected = 0;
};

namespace detail {
struct Db;
}

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Makes the statement ready to run again with new arguments.
  Result<void> rebind(Args args);
  // Ends the current run early (releases what it reads) and keeps the statement.
  void reset();

  // What the column holds in the current row (SQLite keeps a type per value, not per column).
  Arg::Kind kind(int col) const;
  bool isNull(int col) const;
  std::int64_t getInt(int col) const;
  std::string getText(int col) const;
  Bytes getBlob(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, detail::Db* db, sqlite3_stmt** slot = nullptr) : s_(s), db_(db), slot_(slot) {}
  Result<void> bind(Args args);
  // Gives the statement back to the connection's kept statements, or finalises it.
  void release();
  sqlite3_stmt* s_ = nullptr;
  detail::Db* db_ = nullptr;
  sqlite3_stmt** slot_ = nullptr;  // where it is kept between runs; null: finalised after use
};

// Executes one statement with arguments. Met both by the store itself (each call takes
// the connection for that statement) and by a transaction, so that an insert routine can
// run inside or outside a transaction.
class execer {
 public:
  virtual ~execer() = default;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {}) = 0;
};

// The connection while its lock is held by the caller. Only the store makes these; they
// must not outlive the operation or transaction they were made for.
class Conn : public execer {
 public:
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {}) override;
  Result<Stmt> query(const Context& ctx, std::string_view sql, Args args = {});
  // A statement to run many times with `rebind` (loops over many rows).
  Result<Stmt> prepared(const Context& ctx, std::string_view sql);
  // Runs `onRow` for every row, in the statement's order; the first error ends the walk.
  Result<void> each(const Context& ctx, std::string_view sql, Args args,
                    const std::function<Result<void>(const Stmt&)>& onRow);
  // Reads the first row through `onRow`; false when there is none.
  Result<bool> one(const Context& ctx, std::string_view sql, Args args,
                   const std::function<Result<void>(const Stmt&)>& onRow);
  // The first column of the first row as an integer (COUNT(*) and the like).
  Result<std::int64_t> scalar(const Context& ctx, std::string_view sql, Args args = {});
  // Several statements without arguments, one after another (migration scripts).
  Result<void> script(const Context& ctx, std::string_view sql);

 protected:
  friend class Store;
  friend class Database;
  explicit Conn(detail::Db* db) : db_(db) {}
  Result<Stmt> prepare(const Context& ctx, std::string_view sql, Args args);
  Result<Stmt> compile(const Context& ctx, std::string_view sql);
  detail::Db* db_;
};

// The connection inside a transaction begun by `Store::tx`.
class Tx final : public Conn {
 private:
  friend class Store;
  using Conn::Conn;
};

// Another program's SQLite file (read from a private copy, as the GOG Galaxy database is):
// a connection of its own, with the same statements and errors as the store's. Open never
// creates a file. One caller at a time; `with` holds the connection for one.
class Database {
 public:
  static Result<Database> Open(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs `fn` on the connection; a long statement ends with the context's error when `ctx`
  // ends.
  Result<void> with(const Context& ctx, const std::function<Result<void>(Conn&)>& fn);

 private:
  explicit Database(std::unique_ptr<detail::Db> db);
  std::unique_ptr<detail::Db> db_;
};

// The SQLite URI of a database file. Characters that a URI would read as the start of the
// query or fragment, or as an escape, are escaped so the file opened is the file named.
std::string uriFor(const std::filesystem::path& file);

// True when `err` is set and reports a violated UNIQUE constraint.
bool isUnique(const Error& err);
template <typename T>
bool isUnique(const Result<T>& r) {
  return !r && isUnique(r.error());
}

// The error of a change that had to touch exactly one row: the given error, else
// ErrNoRow when nothing changed.
Result<void> affectedOne(const Result<ExecResult>& r);

}  // namespace hp::store
