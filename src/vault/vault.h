#pragma once
// Field secrets at rest. The vault derives three independent keys from the master key
// and offers sealing of field values (AES-256-GCM, the caller's label as associated
// data), blind indexes (HMAC-SHA256, so the store can look a value up without keeping
// it in the clear) and password hashing (Argon2id over a keyed pepper, also for PINs).
//
// A Vault never changes after New and may be used from any number of threads at once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::vault {

// Every failure of Open, whatever its cause, so that no caller can tell them apart.
inline const Error ErrDecrypt = Error::fixed("vault: value failed to decrypt");

struct Argon2Params {
  std::uint32_t Time = 3;        // passes (t)
  std::uint32_t Memory = 65536;  // KiB (m)
  std::uint8_t Threads = 2;      // lanes (p)
  int SaltLen = 16;              // bytes
  std::uint32_t KeyLen = 32;     // bytes of output
};

// The parameters the application hashes new passwords with.
inline constexpr Argon2Params DefaultParams{};

using Bytes = std::vector<std::uint8_t>;
using Index = std::array<std::uint8_t, 32>;

class Vault {
 public:
  // Fails unless masterKey is 32 bytes.
  static Result<Vault> New(std::span<const std::uint8_t> masterKey, Argon2Params params);

  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&& other) noexcept;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault();

  // 0x01 | 12-byte random nonce | ciphertext | 16-byte tag. Fails only when the random
  // source does.
  Result<Bytes> Seal(std::string_view label, std::span<const std::uint8_t> plaintext) const;
  Result<Bytes> Seal(std::string_view label, std::string_view plaintext) const;
  // ErrDecrypt for a value too short, of another format version, sealed under another
  // label or key, or altered in any way.
  Result<Bytes> Open(std::string_view label, std::span<const std::uint8_t> sealed) const;

  // The same for every spelling that differs only in letter case (Unicode simple lower
  // case, code point by code point) or surrounding white space; different per label.
  Index BlindIndex(std::string_view label, std::string_view value) const;

  // "$argon2id$v=19$m=<m>,t=<t>,p=<p>$<salt>$<key>" (base64 without padding).
  Result<std::string> HashPassword(std::string_view password) const;
  // A malformed hash is an error; a wrong password is (false, no error). The parameters
  // and output length come from the hash, so hashes made with other settings still verify.
  Result<bool> VerifyPassword(std::string_view password, std::string_view hash) const;
  // True when the hash does not decode or is weaker than (or differs in lanes from) the
  // vault's parameters. Salt and output lengths do not count.
  bool NeedsRehash(std::string_view hash) const;

  const Argon2Params& params() const { return params_; }

 private:
  Vault() = default;
  std::array<std::uint8_t, 32> peppered(std::string_view password) const;

  // The field-encryption key; a cipher context is made per call so calls can run at once.
  std::array<std::uint8_t, 32> aeadKey_{};
  std::array<std::uint8_t, 32> indexKey_{};
  std::array<std::uint8_t, 32> pepper_{};
  Argon2Params params_{};
};

}  // namespace hp::vault
