#pragma once
// Errors are values. An Error carries its full message text and the identities of the
// fixed errors it wraps, so `is(err, store::ErrNoRow)` still holds after any number of
// wrap() calls. Nothing here throws.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hp {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A fixed error: compared by identity, also when wrapped. Define it once, at namespace
  // scope: `inline const hp::Error ErrNoRow = hp::Error::fixed("store: not found");`
  static Error fixed(std::string message);

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }

  // True when this error is `target` or wraps it (target must be a fixed error).
  bool is(const Error& target) const;

  // "prefix: <this message>", keeping every identity.
  Error wrap(std::string_view prefix) const;
  // "<this message>: suffix", keeping every identity (the "%w: suffix" form).
  Error withSuffix(std::string_view suffix) const;
  // "<this message>" with `cause`'s identities added; the message is `text`.
  Error withCause(const Error& cause, std::string text) const;

 private:
  std::string msg_;
  std::vector<std::uint64_t> ids_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> wrap(const Error& e, std::string_view prefix) {
  return std::unexpected<Error>(e.wrap(prefix));
}
// Result<void> success value.
inline Result<void> ok() { return {}; }

// Errors from the C library: "prefix: strerror(errno)".
Error errnoError(std::string_view prefix, int errnum);

}  // namespace hp

// Propagate the error of an expression returning Result<...>; discards the value.
#define HP_CHECK(expr)                                              \
  do {                                                              \
    auto&& hp_check_r_ = (expr);                                    \
    if (!hp_check_r_) return ::hp::fail(std::move(hp_check_r_).error()); \
  } while (0)

#define HP_CONCAT_INNER_(a, b) a##b
#define HP_CONCAT_(a, b) HP_CONCAT_INNER_(a, b)
// HP_TRY(auto v, expr): declares v from the value of expr or returns its error.
#define HP_TRY(decl, expr) HP_TRY_IMPL_(decl, expr, HP_CONCAT_(hp_try_r_, __LINE__))
#define HP_TRY_IMPL_(decl, expr, tmp)                      \
  auto tmp = (expr);                                       \
  if (!tmp) return ::hp::fail(std::move(tmp).error());     \
  decl = std::move(*tmp)
