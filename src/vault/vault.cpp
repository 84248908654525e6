/*
 * Derives three keys from one master key and uses each for a single job: field encryption, lookup
 * indexes and the password pepper. Seal writes version, nonce, ciphertext and tag into one buffer,
 * and Open takes them apart in the same order. HashPassword writes a text that decodeHash later
 * parses for VerifyPassword and NeedsRehash, so writer and parser must change together. The public
 * methods only read the keys and parameters, which New sets and a move replaces.
 */
#include "vault/vault.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <memory>
#include <optional>

#include "vault/unicode.h"

namespace hp::vault {
namespace {

// First byte of a sealed value. Open refuses any other, so raising it makes stored values
// unreadable unless Open learns both.
constexpr std::uint8_t kSealVersion = 0x01;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Written into new hash texts and required by decodeHash, so it must match the version that
// argon2id_hash_raw computes with.
constexpr std::uint32_t kArgon2Version = 19;

using Key32 = std::array<std::uint8_t, 32>;

// Takes the oldest queued OpenSSL error and then empties the thread's queue, so that a leftover
// entry cannot be reported for some later failure.
std::string opensslText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// One input key gives unrelated 32-byte outputs for different info texts, which is how New gets
// separate keys from a single secret.
Result<Key32> hkdf(std::span<const std::uint8_t> ikm, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return failf("vault: hkdf: {}", opensslText());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return failf("vault: hkdf: {}", opensslText());
  // A writable array because the parameter constructor takes a non-const char pointer. The length
  // 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // No salt: RFC 5869 then uses a string of zeros, which HMAC treats like an empty key.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return failf("vault: hkdf: {}", opensslText());
  return out;
}

Key32 hmacSha256(const Key32& key, std::span<const std::uint8_t> data) {
  Key32 out{};
  unsigned int len = 0;
  // HMAC-SHA256 with a 32-byte key cannot fail short of memory exhaustion.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// A view, not a copy: the text must outlive the returned span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- standard base64 without padding (the form Argon2 hash texts use)

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Raw(std::span<const std::uint8_t> in) {
  std::string out;
  // The exact length without padding: 16 bytes give 66 / 3 = 22 characters, 32 bytes give 130 / 3
  // = 43.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kB64[(v >> shift) & 63]);
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    // One byte left over becomes two characters and two bytes become three. The missing low bits
    // are zero.
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<Bytes> unbase64Raw(std::string_view in) {
  // A lone last character carries 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(in.size() * 3 / 4);
  // Old bits fall off the top of acc unnoticed. That is harmless, because at most the 12 lowest
  // bits are still needed.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    // Padding is refused here too, as '=' is outside the alphabet.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- hash text

struct DecodedHash {
  std::uint32_t time = 0;
  std::uint32_t memory = 0;
  // The width matters: readNumber checks against the field's type, so p=256 is malformed rather
  // than cut down to 0.
  std::uint8_t threads = 0;
  Bytes salt;
  // Its size is also the output length that VerifyPassword asks Argon2 for.
  Bytes key;
};

// Reads `prefix` and then a decimal number that fits T, consuming both from s.
template <typename T>
bool readNumber(std::string_view& s, std::string_view prefix, T& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  const char* end = s.data() + s.size();
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // A sign is not a digit, so "t=-1" stops here, as does "m=" with nothing after it.
  if (digits == 0) return false;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + digits, v);
  // from_chars reports values beyond 64 bits, so 2^64 + 19 fails instead of wrapping to 19. The
  // second test covers narrower types.
  if (ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  s = std::string_view(ptr, static_cast<std::size_t>(end - ptr));
  return true;
}

// Checks run from left to right and the first failure names the error: shape and algorithm,
// version, parameters, ranges, salt, key.
Result<DecodedHash> decodeHash(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto pos = text.find('$', start);
    // The leading '$' yields an empty first part, so a well-formed hash splits into six parts, not
    // five.
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return fail("vault: not an argon2id hash");

  std::string_view v = parts[2];
  std::uint64_t version = 0;
  if (!readNumber(v, "v=", version) || !v.empty() || version != kArgon2Version)
    return fail("vault: unsupported argon2 version");

  DecodedHash h;
  std::string_view p = parts[3];
  // The commas belong to the prefixes, which fixes the order m, t, p. Text left after the last
  // number is an error.
  if (!readNumber(p, "m=", h.memory) || !readNumber(p, ",t=", h.time) || !readNumber(p, ",p=", h.threads) ||
      !p.empty())
    return fail("vault: malformed argon2 parameters");
  // Tested before any hashing, so a stored text cannot demand more than 64 passes or 2097152 KiB
  // (2 GiB).
  if (h.time < 1 || h.time > 64 || h.memory < 1 || h.memory > 2097152 || h.threads < 1)
    return fail("vault: argon2 parameters out of range");

  auto salt = unbase64Raw(parts[4]);
  if (!salt || salt->size() < 8) return fail("vault: malformed salt");
  auto key = unbase64Raw(parts[5]);
  if (!key || key->size() < 16) return fail("vault: malformed hash");
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  return h;
}

// The library has limits of its own, such as 8 KiB of memory per lane. A hash with m=1 therefore
// passes decodeHash and ends as an error here.
Result<Bytes> argon2id(std::span<const std::uint8_t> input, std::span<const std::uint8_t> salt, std::uint32_t time,
                       std::uint32_t memory, std::uint8_t threads, std::size_t keyLen) {
  Bytes out(keyLen);
  // argon2id_hash_raw always uses the current version, 0x13 (19).
  const int rc = argon2id_hash_raw(time, memory, threads, input.data(), input.size(), salt.data(), salt.size(),
                                   out.data(), out.size());
  if (rc != ARGON2_OK) return failf("vault: argon2: {}", argon2_error_message(rc));
  return out;
}

}  // namespace

Result<Vault> Vault::New(std::span<const std::uint8_t> masterKey, Argon2Params params) {
  if (masterKey.size() != 32) return failf("vault: master key must be 32 bytes, got {}", masterKey.size());
  Vault v;
  // These info texts are part of the stored format. Changing one changes its key, and everything
  // sealed, indexed or hashed under the old key stops matching.
  HP_TRY(v.aeadKey_, hkdf(masterKey, "hearthplay/field-encryption/v1"));
  HP_TRY(v.indexKey_, hkdf(masterKey, "hearthplay/blind-index/v1"));
  HP_TRY(v.pepper_, hkdf(masterKey, "hearthplay/password-pepper/v1"));
  v.params_ = params;
  return v;
}

Vault::Vault(Vault&& other) noexcept { *this = std::move(other); }

// Moving a std::array copies its bytes, so the source keys are wiped by hand. A moved-from vault
// must not be used again.
Vault& Vault::operator=(Vault&& other) noexcept {
  // Without this test, self-assignment would wipe the vault's own keys.
  if (this != &other) {
    aeadKey_ = other.aeadKey_;
    indexKey_ = other.indexKey_;
    pepper_ = other.pepper_;
    params_ = other.params_;
    OPENSSL_cleanse(other.aeadKey_.data(), other.aeadKey_.size());
    OPENSSL_cleanse(other.indexKey_.data(), other.indexKey_.size());
    OPENSSL_cleanse(other.pepper_.data(), other.pepper_.size());
  }
  return *this;
}

// OPENSSL_cleanse rather than memset, since a plain write to memory about to die may be optimised
// away.
Vault::~Vault() {
  OPENSSL_cleanse(aeadKey_.data(), aeadKey_.size());
  OPENSSL_cleanse(indexKey_.data(), indexKey_.size());
  OPENSSL_cleanse(pepper_.data(), pepper_.size());
}

// The label is authenticated but not stored, so the caller must give Open the same one. GCM adds
// no padding: 5 bytes of plaintext give 1 + 12 + 5 + 16 = 34.
Result<Bytes> Vault::Seal(std::string_view label, std::span<const std::uint8_t> plaintext) const {
  Bytes out(1 + kNonceLen + plaintext.size() + kTagLen);
  out[0] = kSealVersion;
  std::uint8_t* nonce = out.data() + 1;
  // GCM needs a new nonce for every message under one key. A repeat would expose how two
  // plaintexts relate.
  if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return failf("vault: random: {}", opensslText());

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::uint8_t* ct = nonce + kNonceLen;
  int n = 0;
  // The order is fixed: key and nonce, then the label (a null output marks it as associated data),
  // then the plaintext. The tag exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aeadKey_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plaintext.size()) != 1)
    return failf("vault: seal: {}", opensslText());
  return out;
}

Result<Bytes> Vault::Seal(std::string_view label, std::string_view plaintext) const {
  return Seal(label, bytesOf(plaintext));
}

Result<Bytes> Vault::Open(std::string_view label, std::span<const std::uint8_t> sealed) const {
  // The size test must come first, because it guards the read of sealed[0] and keeps len below
  // from wrapping. The shortest valid value is 29 bytes, an empty plaintext.
  if (sealed.size() < 1 + kNonceLen + kTagLen || sealed[0] != kSealVersion) return fail(ErrDecrypt);
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* ct = nonce + kNonceLen;
  const std::size_t len = sealed.size() - 1 - kNonceLen - kTagLen;

  Bytes out(len);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // The final call compares the tag, so until it succeeds out holds unverified bytes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aeadKey_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct, static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<std::uint8_t*>(ct + len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1) {
    // Drops the queued cause so that it cannot surface in a later opensslText.
    ERR_clear_error();
    // Never hand out, or leave behind, plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ErrDecrypt);
  }
  return out;
}

Index Vault::BlindIndex(std::string_view label, std::string_view value) const {
  std::string msg(label);
  // Separates label from value: without it "ab" with "c" and "a" with "bc" would hash the same
  // bytes. This relies on labels that contain no zero byte.
  msg.push_back('\0');
  msg += normalizeForIndex(value);
  return hmacSha256(indexKey_, bytesOf(msg));
}

// Argon2 gets this 32-byte result instead of the password, so a hash can be checked only with a
// pepper from the same master key.
std::array<std::uint8_t, 32> Vault::peppered(std::string_view password) const {
  return hmacSha256(pepper_, bytesOf(password));
}

Result<std::string> Vault::HashPassword(std::string_view password) const {
  // SaltLen is signed. Tested before the cast, as a negative value would turn into a huge size.
  if (params_.SaltLen <= 0) return failf("vault: salt length must be positive, got {}", params_.SaltLen);
  Bytes salt(static_cast<std::size_t>(params_.SaltLen));
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return failf("vault: random: {}", opensslText());
  Key32 input = peppered(password);
  auto key = argon2id(input, salt, params_.Time, params_.Memory, params_.Threads, params_.KeyLen);
  // Wiped before the result is looked at, so the error path clears it too.
  OPENSSL_cleanse(input.data(), input.size());
  if (!key) return fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, params_.Memory, params_.Time,
                     params_.Threads, base64Raw(salt), base64Raw(*key));
}

Result<bool> Vault::VerifyPassword(std::string_view password, std::string_view hash) const {
  HP_TRY(const DecodedHash h, decodeHash(hash));
  Key32 input = peppered(password);
  auto key = argon2id(input, h.salt, h.time, h.memory, h.threads, h.key.size());
  OPENSSL_cleanse(input.data(), input.size());
  if (!key) return fail(key.error());
  // CRYPTO_memcmp looks at every byte whatever the first difference.
  return key->size() == h.key.size() && CRYPTO_memcmp(key->data(), h.key.data(), h.key.size()) == 0;
}

// Does no hashing, only compares parameters. More passes or memory than configured is fine, but
// lanes must be equal.
bool Vault::NeedsRehash(std::string_view hash) const {
  auto h = decodeHash(hash);
  if (!h) return true;
  return h->time < params_.Time || h->memory < params_.Memory || h->threads != params_.Threads;
}

}  // namespace hp::vault
