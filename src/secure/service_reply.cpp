// Reading the address service's replies: untrusted input, kept apart from the client so the
// fuzz target builds it alone.
#include <charconv>
#include <limits>

#include "core/json.h"
#include "core/text.h"
#include "secure/service_client.h"

namespace hp::secure {

namespace {

// A member of a JSON object found the lenient way the service's replies are read, letter case
// aside (of two spellings, the one that sorts last).
const nlohmann::json* memberFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();
  return found;
}

std::string stringMember(const nlohmann::json& obj, std::string_view key) {
  const auto* v = memberFold(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The error member of an error reply. Its members are walked in the order sent, so that of
// two spellings the later wins, as with any lenient decoder filling one field.
std::string errorMember(std::string_view body) {
  // parseJSON first: it refuses nesting deep enough to hurt.
  auto v = parseJSON(body, 64);
  if (!v || !v->is_object()) return {};
  try {
    const auto ordered = nlohmann::ordered_json::parse(body);
    std::string msg;
    for (auto it = ordered.begin(); it != ordered.end(); ++it)
      if (equalFold(it.key(), "error")) msg = it.value().is_string() ? it.value().get<std::string>() : std::string();
    return msg;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

Error rateLimitedError::error() const { return ErrRateLimited.withCause(ErrRateLimited, "address service: " + msg); }

nlohmann::json toJSON(const Registration& r) { return {{"id", r.ID}, {"token", r.Token}, {"name", r.Name}}; }

Result<Registration> registrationFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("registration: not an object");
  return Registration{stringMember(j, "id"), stringMember(j, "token"), stringMember(j, "name")};
}

std::chrono::seconds serviceRetryAfter(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(n), std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter));
}

Result<void> readServiceReply(const ServiceReply& r, nlohmann::json* out, std::chrono::seconds* retryAfter) {
  if (r.status == 401) return fail(ErrUnrecognised);
  if (r.status < 300) {
    if (!out) return ok();
    auto v = parseJSON(r.body, 64);
    if (!v) return fail(v.error().wrap("address service: reply"));
    *out = std::move(*v);
    return ok();
  }
  std::string msg = errorMember(r.body);
  if (msg.empty()) msg = r.statusText.empty() ? std::to_string(r.status) : r.statusText;
  if (r.status == 429) {
    rateLimitedError e{msg, serviceRetryAfter(r.retryAfter)};
    if (retryAfter) *retryAfter = e.After;
    return fail(e.error());
  }
  return failf("address service: {}", msg);
}

}  // namespace hp::secure
