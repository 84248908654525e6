#pragma once
// Cancellation. A Context is a cheap, copyable handle on shared state: cancelling it
// cancels every context derived from it, wakes every sleep() on it and runs its
// on-cancel callbacks. A deadline cancels it with ErrDeadlineExceeded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace hp {

inline const Error ErrCanceled = Error::fixed("context canceled");
inline const Error ErrDeadlineExceeded = Error::fixed("context deadline exceeded");

namespace detail {
struct CtxState;
// Deadlines waiting in the timer; lets tests see that finished contexts leave none behind.
std::size_t pendingDeadlines();
}  // namespace detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that is never cancelled (cancel() on it does nothing).
  static Context background();

  // Derived contexts: cancelled with this one, or on their own.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Cancels this context and its descendants with ErrCanceled (first reason wins).
  void cancel() const;
  void cancel(const Error& reason) const;

  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded (or the reason given to cancel), or an empty Error.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d`; returns false early when the context ends.
  bool sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs `f` once when the context ends (at once, on this thread, when it already has).
  // Callbacks run on the cancelling thread and must not block for long.
  CallbackId onCancel(std::function<void()> f) const;
  // Removes a callback; true when it was removed before it ran. It does not wait for a
  // callback that is running on another thread at that moment: a callback that uses an
  // object must keep it alive itself (a shared or weak pointer).
  bool removeOnCancel(CallbackId id) const;

 private:
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<detail::CtxState> s_;
};

// Removes an on-cancel callback when it goes out of scope.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> f) : ctx_(ctx), id_(ctx.onCancel(std::move(f))) {}
  ~CancelHook() { ctx_.removeOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace hp
