#pragma once
// Private to the secure module: the client of the address service's JSON API.
//
//   register     POST   /v1/households               -> {"id", "token", "name"}
//   set address  PUT    /v1/households/{id}/address  {"ip": "192.168.1.20"}
//   publish TXT  PUT    /v1/households/{id}/acme     {"value": "..."}
//   clear TXT    DELETE /v1/households/{id}/acme
//   release      DELETE /v1/households/{id}
//
// Every call but register carries "Authorization: Bearer <token>".

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "secure/secure.h"

namespace hp::secure {

inline constexpr std::size_t kServiceReplyCapBytes = 64 * 1024;
inline constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24);
inline const Error ErrIncompleteReply = Error::fixed("address service: incomplete reply");

// A reply as read off the wire (its body already cut at the cap).
struct ServiceReply {
  long status = 0;
  std::string statusText;  // "503 Service Unavailable"
  std::string retryAfter;  // the Retry-After header as sent
  std::string body;
};

// The reply rules: 401 is ErrUnrecognised; below 300 succeeds and, when `out` is given, the
// body is decoded into it; otherwise the body's "error" member (any letter case) or the
// status text is the message, 429 a rateLimitedError (its wait in *retryAfter) and anything
// else "address service: <message>".
Result<void> readServiceReply(const ServiceReply& r, nlohmann::json* out, std::chrono::seconds* retryAfter);
// Retry-After as whole seconds: 0 for anything that does not parse or is negative, at most a day.
std::chrono::seconds serviceRetryAfter(std::string_view v);

class serviceClient {
 public:
  serviceClient(std::string base, HTTPClient http, std::string userAgent);

  // One call: `body` none for an empty request, `reply` none when the answer is not read.
  Result<void> do_(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                   const nlohmann::json* body, nlohmann::json* reply);

  Result<Registration> register_(const Context& ctx);
  Result<void> setAddress(const Context& ctx, const Registration& reg, std::string_view ip);
  Result<void> setTXT(const Context& ctx, const Registration& reg, std::string_view value);
  Result<void> clearTXT(const Context& ctx, const Registration& reg);
  Result<void> release(const Context& ctx, const Registration& reg);

  // The wait the service asked for in its last 429 (then forgotten).
  std::optional<std::chrono::seconds> takeRetryAfter();

 private:
  std::string base_;
  HTTPClient http_;
  std::string userAgent_;
  std::mutex mu_;
  std::optional<std::chrono::seconds> retryAfter_;
};

}  // namespace hp::secure
