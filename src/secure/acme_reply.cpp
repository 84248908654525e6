#include "secure/acme_reply.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/json.h"

namespace hp::secure {
namespace {

// ACME replies are flat: nothing in them nests deeper than a few levels.
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxListItems = 100;

Result<Json> readObject(std::string_view body) {
  if (body.size() > kMaxReplyBytes) return failf("reply of {} bytes is too large", body.size());
  auto j = parseJSON(body, kMaxDepth);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("reply is not a JSON object");
  return std::move(*j);
}

// A string member; a missing one is an error when `required`, else empty.
Result<std::string> str(const Json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) return failf("member \"{}\" is missing", key);
    return std::string();
  }
  if (!it->is_string()) return failf("member \"{}\" is not a string", key);
  std::string v = it->get<std::string>();
  if (required && v.empty()) return failf("member \"{}\" is empty", key);
  return v;
}

Result<void> oneOf(const std::string& v, const char* key, std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
    return failf("member \"{}\" has the unknown value \"{}\"", key, v.substr(0, 40));
  return ok();
}

Result<Problem> problemFrom(const Json& o) {
  if (!o.is_object()) return fail("problem is not a JSON object");
  Problem p;
  HP_TRY(p.type, str(o, "type", false));
  HP_TRY(p.detail, str(o, "detail", false));
  if (auto it = o.find("status"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 999)
      return fail("member \"status\" is not an HTTP status");
    p.status = static_cast<int>(it->get<std::int64_t>());
  }
  return p;
}

Result<std::optional<Problem>> optionalProblem(const Json& o) {
  auto it = o.find("error");
  if (it == o.end() || it->is_null()) return std::optional<Problem>();
  auto p = problemFrom(*it);
  if (!p) return fail(p.error().wrap("member \"error\""));
  return std::optional<Problem>(std::move(*p));
}

bool base64urlToken(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<Challenge> challengeFrom(const Json& o) {
  if (!o.is_object()) return fail("challenge is not a JSON object");
  Challenge c;
  HP_TRY(c.type, str(o, "type", true));
  HP_TRY(c.url, str(o, "url", true));
  HP_TRY(c.status, str(o, "status", true));
  HP_CHECK(oneOf(c.status, "status", {"pending", "processing", "valid", "invalid"}));
  HP_TRY(c.token, str(o, "token", false));
  if (!c.token.empty() && !base64urlToken(c.token)) return fail("member \"token\" is not a base64url token");
  HP_TRY(c.error, optionalProblem(o));
  return c;
}

template <typename T>
Result<T> withContext(Result<T> r, std::string_view what) {
  if (!r) return fail(r.error().wrap(what));
  return r;
}

}  // namespace

Result<Directory> parseDirectory(std::string_view body) {
  auto r = [&]() -> Result<Directory> {
    HP_TRY(Json o, readObject(body));
    Directory d;
    HP_TRY(d.newNonce, str(o, "newNonce", true));
    HP_TRY(d.newAccount, str(o, "newAccount", true));
    HP_TRY(d.newOrder, str(o, "newOrder", true));
    return d;
  }();
  return withContext(std::move(r), "acme directory");
}

Result<Order> parseOrder(std::string_view body) {
  auto r = [&]() -> Result<Order> {
    HP_TRY(Json o, readObject(body));
    Order ord;
    HP_TRY(ord.status, str(o, "status", true));
    HP_CHECK(oneOf(ord.status, "status", {"pending", "ready", "processing", "valid", "invalid"}));
    auto it = o.find("authorizations");
    if (it == o.end() || !it->is_array()) return fail("member \"authorizations\" is not a list");
    if (it->size() > kMaxListItems) return fail("member \"authorizations\" is too long");
    for (const auto& a : *it) {
      if (!a.is_string() || a.get_ref<const std::string&>().empty())
        return fail("member \"authorizations\" holds something other than an address");
      ord.authorizations.push_back(a.get<std::string>());
    }
    HP_TRY(ord.finalize, str(o, "finalize", true));
    HP_TRY(ord.certificate, str(o, "certificate", false));
    HP_TRY(ord.error, optionalProblem(o));
    return ord;
  }();
  return withContext(std::move(r), "acme order");
}

Result<Authorization> parseAuthorization(std::string_view body) {
  auto r = [&]() -> Result<Authorization> {
    HP_TRY(Json o, readObject(body));
    Authorization a;
    HP_TRY(a.status, str(o, "status", true));
    HP_CHECK(oneOf(a.status, "status", {"pending", "valid", "invalid", "deactivated", "expired", "revoked"}));
    auto id = o.find("identifier");
    if (id == o.end() || !id->is_object()) return fail("member \"identifier\" is not an object");
    HP_TRY(a.identifierType, str(*id, "type", true));
    HP_TRY(a.identifierValue, str(*id, "value", true));
    auto cs = o.find("challenges");
    if (cs == o.end() || !cs->is_array()) return fail("member \"challenges\" is not a list");
    if (cs->size() > kMaxListItems) return fail("member \"challenges\" is too long");
    for (std::size_t i = 0; i < cs->size(); ++i) {
      auto c = challengeFrom((*cs)[i]);
      if (!c) return fail(c.error().wrap(fmt::format("challenge {}", i + 1)));
      a.challenges.push_back(std::move(*c));
    }
    return a;
  }();
  return withContext(std::move(r), "acme authorization");
}

Result<Challenge> parseChallenge(std::string_view body) {
  auto r = [&]() -> Result<Challenge> {
    HP_TRY(Json o, readObject(body));
    return challengeFrom(o);
  }();
  return withContext(std::move(r), "acme challenge");
}

Result<Problem> parseProblem(std::string_view body) {
  auto r = [&]() -> Result<Problem> {
    HP_TRY(Json o, readObject(body));
    return problemFrom(o);
  }();
  return withContext(std::move(r), "acme problem");
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, TimePoint now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);  // far beyond any cap
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  // In seconds: a date far in the future does not fit the clock's finer units.
  const std::int64_t diff = static_cast<std::int64_t>(at) - unixSeconds(now);
  return std::chrono::seconds(std::clamp<std::int64_t>(diff, 0, 999999999));
}

}  // namespace hp::secure
