#pragma once
// The relying party's side of WebAuthn: reading what the browser sends back (its credential
// JSON, the client data, the authenticator data and the CBOR attestation object), checking
// it against what the ceremony expected, and the stored record of a credential.
//
// Attestation: "none", and "packed" with the credential's own key (self attestation) or a
// certificate; a signature present is always verified, but no certificate is checked against
// a trust root. Nothing here decides who may register an authenticator by its maker, so a
// trust list would only refuse people's own keys.
//
// Every failure is an error whose text says which rule failed; none of them is meant for a
// person to read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/error.h"

namespace hp::auth::webauthn {

// COSE algorithm numbers offered and accepted.
inline constexpr std::int64_t AlgES256 = -7;
inline constexpr std::int64_t AlgEdDSA = -8;
inline constexpr std::int64_t AlgRS256 = -257;

// Authenticator data flags.
inline constexpr std::uint8_t FlagUP = 0x01;  // user present
inline constexpr std::uint8_t FlagUV = 0x04;  // user verified
inline constexpr std::uint8_t FlagBE = 0x08;  // backup eligible
inline constexpr std::uint8_t FlagBS = 0x10;  // backed up
inline constexpr std::uint8_t FlagAT = 0x40;  // attested credential data follows
inline constexpr std::uint8_t FlagED = 0x80;  // extensions follow

inline constexpr std::size_t MaxCredentialIDBytes = 1023;
inline constexpr std::size_t ChallengeBytes = 32;

struct AuthData {
  Bytes rpIDHash;  // 32 bytes
  std::uint8_t flags = 0;
  std::uint32_t signCount = 0;
  // With FlagAT:
  Bytes aaguid;         // 16 bytes
  Bytes credentialID;
  Bytes publicKey;      // the COSE key, as encoded
};
Result<AuthData> parseAuthData(std::span<const std::uint8_t> raw);

struct ClientData {
  std::string type;  // "webauthn.create" or "webauthn.get"
  Bytes challenge;
  std::string origin;
  bool crossOrigin = false;
};
Result<ClientData> parseClientData(std::span<const std::uint8_t> raw);

struct AttestationObject {
  std::string fmt;
  Bytes authData;  // as encoded
  std::optional<std::int64_t> alg;
  Bytes sig;
  std::vector<Bytes> x5c;  // DER, leaf first
  bool emptyStatement = false;
};
Result<AttestationObject> parseAttestationObject(std::span<const std::uint8_t> raw);

// A public key read from COSE: its algorithm and the key in DER SubjectPublicKeyInfo form.
struct PublicKey {
  std::int64_t alg = 0;
  Bytes spki;
};
Result<PublicKey> parseCOSEKey(std::span<const std::uint8_t> cose);
// `sig` by `key` over `data` under the key's algorithm (ES256 signatures DER-encoded).
Result<void> verifySignature(const PublicKey& key, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> sig);

// The browser's answers in the standard JSON form (binary fields base64url). Members the
// program does not use are passed over: browsers add new ones.
struct RegistrationResponse {
  Bytes rawID;
  Bytes clientDataJSON;
  Bytes attestationObject;
  std::vector<std::string> transports;
  std::string attachment;  // "platform", "cross-platform" or empty
};
Result<RegistrationResponse> parseRegistrationResponse(std::string_view json);

struct AssertionResponse {
  Bytes rawID;
  Bytes clientDataJSON;
  Bytes authenticatorData;
  Bytes signature;
  Bytes userHandle;  // empty when the authenticator sent none
  std::string attachment;
};
Result<AssertionResponse> parseAssertionResponse(std::string_view json);

// What is kept of a registered credential (as JSON in the passkeys table) and updated after
// every sign-in with it.
struct Credential {
  Bytes id;
  Bytes publicKey;  // COSE, as the authenticator sent it
  std::int64_t alg = 0;
  std::string attestationType;    // "none", "self" or "basic"
  std::string attestationFormat;  // "none" or "packed"
  std::vector<std::string> transports;
  bool userPresent = false;
  bool userVerified = false;
  bool backupEligible = false;
  bool backupState = false;
  Bytes aaguid;
  std::uint32_t signCount = 0;
  bool cloneWarning = false;
  std::string attachment;
  Bytes clientDataJSON;
  Bytes attestationObject;
  bool operator==(const Credential&) const = default;
};
nlohmann::json encodeCredential(const Credential& c);
Result<Credential> decodeCredential(std::string_view json);

// What one ceremony expects.
struct Expectation {
  Bytes challenge;
  std::string rpID;
  std::string origin;
};

// Checks a new credential and gives its record.
Result<Credential> verifyRegistration(const Expectation& want, const RegistrationResponse& resp);
// Checks a sign-in with `cred` (the caller found it by resp.rawID and checked the user
// handle) and updates its flags and counter. A counter that did not go up sets
// cloneWarning and is not an error here: the caller decides.
Result<void> verifyAssertion(const Expectation& want, const AssertionResponse& resp, Credential& cred);

// The options for navigator.credentials.create() and .get(), {"publicKey": {...}}.
struct CreationUser {
  Bytes handle;
  std::string name;
};
nlohmann::json creationOptions(std::string_view rpID, std::string_view rpName, const CreationUser& user,
                               std::span<const std::uint8_t> challenge, const std::vector<Credential>& exclude,
                               std::int64_t timeoutMs);
nlohmann::json requestOptions(std::string_view rpID, std::span<const std::uint8_t> challenge, std::int64_t timeoutMs);

}  // namespace hp::auth::webauthn
