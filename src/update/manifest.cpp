/*
 * Turns the update manifest from JSON text into a struct and back, signs it and checks it. Signing
 * and checking both build their message with signedText, so the two can't drift apart. Parsing
 * settles only types: a missing member keeps its default, and it is Verify that turns down an
 * empty or malformed version, digest, size or signature. Run Verify before relying on a parsed
 * manifest.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/json.h"
#include "update/update.h"

namespace hp::update {

Result<Manifest> parseManifest(std::string_view text) {
  HP_TRY(auto doc, parseJSON(text, 16));
  if (!doc.is_object()) return fail("expected an object");
  Manifest m;
  struct Member {
    std::string_view key;
    std::string Manifest::*text;
  };
  // A new text member needs an entry here and one in manifestJSON; one that the signature must
  // cover also belongs in signedText.
  static constexpr Member texts[] = {{"version", &Manifest::Version}, {"url", &Manifest::URL},
                                     {"sha256", &Manifest::SHA256},   {"notes", &Manifest::Notes},
                                     {"published", &Manifest::Published}, {"sig", &Manifest::Sig}};
  for (const auto& [key, field] : texts) {
    if (auto it = doc.find(key); it != doc.end())
      if (auto r = jsondetail::decode(*it, m.*field); !r) return fail(r.error().wrap(fmt::format("\"{}\"", key)));
  }
  if (auto it = doc.find("size"); it != doc.end())
    if (auto r = jsondetail::decode(*it, m.Size); !r) return fail(r.error().wrap("\"size\""));
  return m;
}

// The size is written in decimal with no newline after it, so 1000 ends the text as "1000". Any
// change to this format makes signatures already given out fail.
std::string signedText(const Manifest& m) {
  return fmt::format("hearthplay-update\n{}\n{}\n{}", m.Version, m.SHA256, m.Size);
}

std::string manifestJSON(const Manifest& m) {
  Json j{{"version", m.Version}, {"url", m.URL},             {"sha256", m.SHA256}, {"size", m.Size},
         {"notes", m.Notes},     {"published", m.Published}, {"sig", m.Sig}};
  return j.dump(2) + "\n";
}

Result<std::string> signManifest(const Manifest& m, std::string_view privateKeyPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // A failed PEM read leaves entries in OpenSSL's per-thread error queue, where a later call's
  // error check could find them.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string text = signedText(m);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return fail("sign the manifest");
  return base64Encode(std::span<const std::uint8_t>(sig, len), Base64::Std);
}

namespace {

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ed25519Valid(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

Result<void> Verify(const Manifest& m, std::span<const std::uint8_t> publicKey) {
  if (auto v = parseVersion(m.Version); !v) return fail(v.error().wrap("update has a bad version"));
  auto digest = hexDecode(m.SHA256);
  // The digest is later compared as text, so its spelling matters as well as its length of 32
  // bytes, or 64 hex characters.
  if (!digest || digest->size() != 32 || !lowerHex(m.SHA256)) return fail("update has a bad checksum");
  if (m.Size <= 0) return fail("update has a bad size");
  auto sig = base64Decode(m.Sig, Base64::Std);
  // The order within the condition matters: sig is dereferenced only once it is known to hold 64
  // bytes, and the key's length is settled before OpenSSL gets it.
  if (!sig || sig->size() != 64 || publicKey.size() != 32 || !ed25519Valid(publicKey, *sig, signedText(m)))
    return fail(ErrBadSignature);
  return ok();
}

}  // namespace hp::update
