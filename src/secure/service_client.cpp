/*
 * Turns each address-service operation into one HTTP request through do_, which builds and sends
 * it and leaves judging the answer to readServiceReply. Registering sends no token and yields the
 * Registration whose ID and Token the other calls put in the path and the bearer header. The wait
 * from a rate-limited reply stays under mu_ until takeRetryAfter collects it.
 */
#include "secure/service_client.h"

#include <fmt/format.h>


namespace hp::secure {

// The paths joined to the base start with a slash, so a base ending in "/api//" is cut to "/api"
// to avoid doubled slashes.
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
  if (body) req.body = body->dump();
  req.maxBody = kServiceReplyCapBytes;
  auto got = httpDo(ctx, http_, userAgent_, req);
  if (!got) return wrap(got.error(), "can't reach the address service");
  ServiceReply r{got->status, got->statusText, got->header("Retry-After"), std::move(got->body)};
  std::chrono::seconds after{0};
  auto res = readServiceReply(r, reply, &after);
  // The wait travels beside the Error, not in it; a later 429 overwrites it, and any other outcome
  // leaves it in place.
  if (!res && res.error().is(ErrRateLimited)) {
    std::lock_guard lk(mu_);
    retryAfter_ = after;
  }
  return res;
}

std::optional<std::chrono::seconds> serviceClient::takeRetryAfter() {
  std::lock_guard lk(mu_);
  // Reading and emptying under one lock hands each stored wait out once.
  return std::exchange(retryAfter_, std::nullopt);
}

Result<Registration> serviceClient::register_(const Context& ctx) {
  nlohmann::json reply;
  HP_CHECK(do_(ctx, "POST", "/v1/households", "", nullptr, &reply));
  auto reg = registrationFromJSON(reply);
  // An empty ID would give paths like "/v1/households//address", and an empty Token would make do_
  // omit the Authorization header.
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
