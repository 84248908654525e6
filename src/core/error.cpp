/*
 * Gives errors an identity apart from their text: fixed() draws a number from a process-wide
 * counter, and the wrapping methods copy the numbers held into a new Error.
 */
#include "core/error.h"

#include <atomic>
#include <cstring>

namespace hp {

Error Error::fixed(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  Error e(std::move(message));
  e.ids_.push_back(next.fetch_add(1));
  return e;
}

bool Error::is(const Error& target) const {
  // A target without a number, such as a default Error, matches nothing, itself included.
  if (target.ids_.empty()) return false;
  const auto id = target.ids_.front();
  for (auto mine : ids_)
    if (mine == id) return true;
  return false;
}

Error Error::wrap(std::string_view prefix) const {
  Error e(std::string(prefix) + ": " + msg_);
  e.ids_ = ids_;
  return e;
}

Error Error::withSuffix(std::string_view suffix) const {
  Error e(msg_ + ": " + std::string(suffix));
  e.ids_ = ids_;
  return e;
}

Error Error::withCause(const Error& cause, std::string text) const {
  Error e(std::move(text));
  e.ids_ = ids_;
  e.ids_.insert(e.ids_.end(), cause.ids_.begin(), cause.ids_.end());
  return e;
}

}  // namespace hp
