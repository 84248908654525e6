// A passkey ceremony's answer comes from whatever is on the other end of the connection.
// The first byte picks the reader; the rest is its input. Whatever it is, reading ends in a
// value or an error, and what is accepted keeps the limits the checks rely on; a
// registration or sign-in never succeeds without a challenge it was given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "auth/webauthn.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using namespace hp::auth::webauthn;

void checkAuthData(const AuthData& ad) {
  REQUIRE(ad.rpIDHash.size() == 32);
  if (ad.flags & FlagAT) {
    REQUIRE(ad.aaguid.size() == 16);
    REQUIRE(!ad.credentialID.empty() && ad.credentialID.size() <= MaxCredentialIDBytes);
    REQUIRE(!ad.publicKey.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  // A challenge nothing can echo: an answer that passes would have forged it.
  static const Expectation want{hp::Bytes(ChallengeBytes, 0), "den.example.net", "https://den.example.net"};
  switch (data[0] % 5) {
    case 0:
      if (auto att = parseAttestationObject(in)) {
        if (auto ad = parseAuthData(att->authData)) {
          checkAuthData(*ad);
          if (auto key = parseCOSEKey(ad->publicKey)) REQUIRE(!key->spki.empty());
        }
      }
      break;
    case 1:
      if (auto ad = parseAuthData(in)) checkAuthData(*ad);
      break;
    case 2:
      (void)parseClientData(in);
      (void)parseCOSEKey(in);
      break;
    case 3:
      if (auto resp = parseRegistrationResponse(text)) {
        REQUIRE(!resp->rawID.empty() && resp->rawID.size() <= MaxCredentialIDBytes);
        REQUIRE(!verifyRegistration(want, *resp));
      }
      break;
    case 4:
      if (auto resp = parseAssertionResponse(text)) {
        Credential cred;
        cred.id = resp->rawID;
        REQUIRE(!verifyAssertion(want, *resp, cred));
      }
      (void)decodeCredential(text);
      break;
  }
  return 0;
}
