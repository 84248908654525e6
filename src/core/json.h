#pragma once
// JSON helpers around nlohmann::json: parsing without exceptions, a strict object reader for
// request bodies (unknown members are an error) and the text form of instants.

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace hp {

using Json = nlohmann::json;

// Parses exactly one JSON value; white space may surround it, nothing else may follow.
// Nesting deeper than `maxDepth` is refused: copying, comparing or printing a value recurses
// once per level, and a small hostile body of brackets would otherwise overflow the stack.
Result<Json> parseJSON(std::string_view text, std::size_t maxDepth = 512);

namespace jsondetail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

std::string_view kindName(const Json& v);

// Decodes `v` into `out` with the types JSON gives, not the lenient conversions nlohmann
// allows (1.5 is not an integer, "1" is not a number). A null leaves a plain value as it
// was, empties a list and resets an optional.
template <typename T>
Result<void> decode(const Json& v, T& out) {
  auto mismatch = [&](std::string_view want) { return failf("expected {}, got {}", want, kindName(v)); };
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    HP_CHECK(decode(v, inner));
    out = std::move(inner);
    return ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return ok();
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value) out.clear();
      return ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return mismatch("a boolean");
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return mismatch("a string");
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail("number out of range");
        out = static_cast<T>(n);
      } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (n < 0) return fail("number out of range");
          if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return fail("number out of range");
        } else {
          if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            return fail("number out of range");
        }
        out = static_cast<T>(n);
      } else {
        return mismatch("an integer");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return mismatch("a number");
      out = v.get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return mismatch("a list");
      T list;
      list.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        typename T::value_type item{};
        if (auto r = decode(v[i], item); !r) return fail(r.error().wrap(fmt::format("element {}", i)));
        list.push_back(std::move(item));
      }
      out = std::move(list);
    } else {
      // Records with their own nlohmann from_json.
      try {
        out = v.get<T>();
      } catch (const std::exception& e) {
        return fail(std::string(e.what()));
      }
    }
    return ok();
  }
}

}  // namespace jsondetail

// Reads the members of one JSON object into variables and rejects members nobody asked for:
//
//   ObjectReader r(body);
//   r.field("name", req.name).field("hidden", req.hidden);   // std::optional for "bool or null"
//   HP_CHECK(r.finish());
//
// A missing member leaves its variable as it was. The first problem is kept and returned
// by finish(), so the calls can be chained without checks in between.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& value);

  template <typename T>
  ObjectReader& field(std::string_view key, T& out) {
    known_.emplace_back(key);
    if (!err_ && obj_) {
      if (auto it = obj_->find(key); it != obj_->end()) {
        if (auto r = jsondetail::decode(*it, out); !r) err_ = r.error().wrap(fmt::format("json: field \"{}\"", key));
      }
    }
    return *this;
  }

  // For members with a shape of their own (a nested strict object, say):
  // `fn(const Json&) -> Result<void>` is called only when the member is present.
  template <typename F>
    requires std::invocable<F, const Json&>
  ObjectReader& with(std::string_view key, F&& fn) {
    known_.emplace_back(key);
    if (!err_ && obj_) {
      if (auto it = obj_->find(key); it != obj_->end()) {
        if (auto r = fn(*it); !r) err_ = r.error().wrap(fmt::format("json: field \"{}\"", key));
      }
    }
    return *this;
  }

  bool has(std::string_view key) const { return obj_ && obj_->contains(key); }

  // The first decoding error, else an error naming the first member not asked for.
  Result<void> finish() const;

 private:
  const Json* obj_ = nullptr;
  std::optional<Error> err_;
  std::vector<std::string> known_;
};

// Instants in JSON: RFC 3339 with the PC's local offset ("Z" when that is zero) and
// fractional seconds only when they are not zero, e.g. "2026-12-16T10:38:21+01:00".
// TimePoint{} - the Unix epoch, which the database stores as 0 for "never" - stands for the
// unset instant and is written as kZeroTimeText.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
std::string formatJSONTime(TimePoint t);
// Reads RFC 3339 date-time text (any offset); kZeroTimeText gives TimePoint{}.
Result<TimePoint> parseJSONTime(std::string_view text);

}  // namespace hp
