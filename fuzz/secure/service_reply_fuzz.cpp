// What the address service answers is read as untrusted input. The first byte picks the
// status, the second whether a reply record is wanted; then the Retry-After header up to the
// first newline, then the body. Reading ends in success or in one of the service's errors.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secure/service_client.h"

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hp::secure;
  if (size < 2) return 0;
  static constexpr long statuses[] = {200, 201, 204, 299, 300, 400, 401, 404, 429, 500, 503, 999};
  const long status = statuses[data[0] % std::size(statuses)];
  const bool want = data[1] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if (rest.size() > kServiceReplyCapBytes) rest = rest.substr(0, kServiceReplyCapBytes);
  const auto nl = rest.find('\n');
  const std::string_view retry = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? rest : rest.substr(nl + 1);

  ServiceReply r{status, std::to_string(status), std::string(retry), std::string(body)};
  nlohmann::json out;
  std::chrono::seconds after{-1};
  auto res = readServiceReply(r, want ? &out : nullptr, &after);
  if (status == 401) {
    REQUIRE(!res && res.error().is(ErrUnrecognised));
  } else if (status < 300) {
    REQUIRE(res || want);
  } else {
    REQUIRE(!res && res.error().message().starts_with("address service: "));
    REQUIRE(res.error().is(ErrRateLimited) == (status == 429));
    if (status == 429) REQUIRE(after >= std::chrono::seconds(0) && after <= kMaxRetryAfter);
  }
  if (status < 300 && want && res) {
    auto reg = registrationFromJSON(out);
    (void)reg;
  }
  return 0;
}
