// Blob = 0x01 | 12-byte random nonce | AES-256-GCM ciphertext | 16-byte tag, with the
// version byte as associated data. The key is HKDF-SHA256 with the machine id (as the
// file holds it, white space trimmed) as input key material, the caller's entropy as salt
// and "hearthplay/keyprotect/v1", a zero byte and the user id (4 bytes, big-endian) as
// info. Nothing of this may ever change: existing key files depend on it.
//
// The machine id is not a secret; what this gives is the same binding as the Windows
// call: a copied data folder is useless on another machine or under another account.
// Other local users are kept out by the file's permissions.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/keyprotect.h"
#include "platform/linux/keyprotect_linux.h"

namespace hp::platform {
namespace keyprotect {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kInfoLabel = "hearthplay/keyprotect/v1";

Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// Zeroes the key on every way out.
struct Key {
  std::array<std::uint8_t, 32> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<std::string> machineId(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      if (ec && ec != std::errc::no_such_file_or_directory) return failf("machine id {}: {}", path.string(), ec.message());
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("machine id {}: cannot open", path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failf("machine id {}: cannot read", path.string());
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
  }
  return fail("no machine id found");
}

Result<void> deriveKey(const Identity& who, std::span<const std::uint8_t> entropy, Key& out) {
  HP_TRY(const std::string id, machineId(who.machineIdFiles));
  std::string info(kInfoLabel);
  info.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<char>((who.uid >> shift) & 0xff));

  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return fail(opensslError("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return fail(opensslError("hkdf"));
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<char*>(id.data()), id.size()),
      OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
  };
  // OpenSSL refuses an empty salt; leaving it out means the same (RFC 5869: zeros).
  if (!entropy.empty())
    params.push_back(OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(entropy.data()), entropy.size()));
  params.push_back(OSSL_PARAM_construct_end());
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params.data()) != 1) return fail(opensslError("hkdf"));
  return ok();
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Identity currentIdentity() {
  return Identity{{"/etc/machine-id", "/var/lib/dbus/machine-id"}, static_cast<std::uint32_t>(::getuid())};
}

Result<std::vector<std::uint8_t>> protect(const Identity& who, std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> entropy) {
  Key key;
  if (auto r = deriveKey(who, entropy, key); !r) return wrap(r.error(), "protect");

  std::vector<std::uint8_t> blob(1 + kNonceLen + data.size() + kTagLen);
  blob[0] = kVersion;
  if (RAND_bytes(blob.data() + 1, static_cast<int>(kNonceLen)) != 1) return fail(opensslError("protect: random"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  std::uint8_t* out = blob.data() + 1 + kNonceLen;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data() + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out + data.size()) != 1)
    return fail(opensslError("protect: encrypt"));
  return blob;
}

Result<std::vector<std::uint8_t>> unprotect(const Identity& who, std::span<const std::uint8_t> blob,
                                            std::span<const std::uint8_t> entropy) {
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kVersion)
    return fail("unprotect: not a protected blob of this kind");
  Key key;
  if (auto r = deriveKey(who, entropy, key); !r) return wrap(r.error(), "unprotect");

  const std::size_t len = blob.size() - 1 - kNonceLen - kTagLen;
  const std::uint8_t* in = blob.data() + 1 + kNonceLen;
  std::vector<std::uint8_t> plain(len);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data() + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, in, static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<std::uint8_t*>(in + len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("unprotect: protected for another user or machine, or damaged");
  }
  return plain;
}

}  // namespace keyprotect

Result<std::vector<std::uint8_t>> ProtectData(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) {
  return keyprotect::protect(keyprotect::currentIdentity(), data, entropy);
}

Result<std::vector<std::uint8_t>> UnprotectData(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy) {
  return keyprotect::unprotect(keyprotect::currentIdentity(), blob, entropy);
}

}  // namespace hp::platform
