// What the ACME authority answers is read as untrusted input. The first byte picks the
// reader; the rest is the reply body. Whatever it is, reading ends in a value or an error,
// and what is accepted holds what the client relies on afterwards.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secure/acme_reply.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using namespace hp::secure;

bool isToken(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void checkChallenge(const Challenge& c) {
  REQUIRE(!c.type.empty() && !c.url.empty());
  REQUIRE(c.status == "pending" || c.status == "processing" || c.status == "valid" || c.status == "invalid");
  REQUIRE(isToken(c.token));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto d = parseDirectory(body)) REQUIRE(!d->newNonce.empty() && !d->newAccount.empty() && !d->newOrder.empty());
      break;
    case 1:
      if (auto o = parseOrder(body)) {
        REQUIRE(!o->finalize.empty());
        REQUIRE(o->authorizations.size() <= 100);
        for (const auto& a : o->authorizations) REQUIRE(!a.empty());
      }
      break;
    case 2:
      if (auto a = parseAuthorization(body)) {
        REQUIRE(!a->identifierType.empty() && !a->identifierValue.empty());
        REQUIRE(a->challenges.size() <= 100);
        for (const auto& c : a->challenges) checkChallenge(c);
      }
      break;
    case 3:
      if (auto c = parseChallenge(body)) checkChallenge(*c);
      break;
    case 4:
      if (auto p = parseProblem(body)) REQUIRE(p->status >= 0 && p->status <= 999);
      break;
    case 5:
      if (auto s = parseRetryAfter(body, hp::fromUnixSeconds(1'800'000'000))) REQUIRE(s->count() >= 0);
      break;
  }
  return 0;
}
