#include "secure/service_client.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace hp::secure {

inline const Error ErrIncompleteReply = Error::fixed("address service: incomplete reply");

namespace {

// A member of a JSON object found the lenient way the service's replies are read: letter
// case aside, the last such member winning.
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

std::chrono::seconds parseRetryAfter(std::string_view v) {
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
    rateLimitedError e{msg, parseRetryAfter(r.retryAfter)};
    if (retryAfter) *retryAfter = e.After;
    return fail(e.error());
  }
  return failf("address service: {}", msg);
}

serviceClient::serviceClient(std::string base, HTTPClient http, std::string userAgent)
    : base_(std::move(base)), http_(std::move(http)), userAgent_(std::move(userAgent)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<void> serviceClient::do_(const Context& ctx, std::string_view method, std::string_view path,
                                std::string_view token, const nlohmann::json* body, nlohmann::json* reply) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body)
    req.body = body->dump();
  else if (method == "POST")
    req.body = std::string();  // an empty POST, not a GET: the HTTP layer sends a GET without a body
  req.maxBody = kServiceReplyCapBytes;
  auto got = httpDo(ctx, http_, userAgent_, req);
  if (!got) return wrap(got.error(), "can't reach the address service");
  ServiceReply r{got->status, got->statusText, got->header("Retry-After"), std::move(got->body)};
  std::chrono::seconds after{0};
  auto res = readServiceReply(r, reply, &after);
  if (!res && res.error().is(ErrRateLimited)) {
    std::lock_guard lk(mu_);
    retryAfter_ = after;
  }
  return res;
}

std::optional<std::chrono::seconds> serviceClient::takeRetryAfter() {
  std::lock_guard lk(mu_);
  return std::exchange(retryAfter_, std::nullopt);
}

Result<Registration> serviceClient::register_(const Context& ctx) {
  nlohmann::json reply;
  HP_CHECK(do_(ctx, "POST", "/v1/households", "", nullptr, &reply));
  auto reg = registrationFromJSON(reply);
  if (!reg || reg->ID.empty() || reg->Token.empty() || reg->Name.empty()) return fail(ErrIncompleteReply);
  return reg;
}

namespace {
std::string householdPath(const Registration& reg, std::string_view tail = {}) {
  return fmt::format("/v1/households/{}{}", reg.ID, tail);
}
}  // namespace

Result<void> serviceClient::setAddress(const Context& ctx, const Registration& reg, std::string_view ip) {
  const nlohmann::json body = {{"ip", ip}};
  return do_(ctx, "PUT", householdPath(reg, "/address"), reg.Token, &body, nullptr);
}

Result<void> serviceClient::setTXT(const Context& ctx, const Registration& reg, std::string_view value) {
  const nlohmann::json body = {{"value", value}};
  return do_(ctx, "PUT", householdPath(reg, "/acme"), reg.Token, &body, nullptr);
}

Result<void> serviceClient::clearTXT(const Context& ctx, const Registration& reg) {
  return do_(ctx, "DELETE", householdPath(reg, "/acme"), reg.Token, nullptr, nullptr);
}

Result<void> serviceClient::release(const Context& ctx, const Registration& reg) {
  return do_(ctx, "DELETE", householdPath(reg), reg.Token, nullptr, nullptr);
}

}  // namespace hp::secure
