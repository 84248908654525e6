/*
 * Builds complete registration and sign-in answers from raw bytes. Cbor encodes the structures,
 * authData() and clientData() lay out the two parts a signature covers, and create() and get()
 * sign them and wrap them in JSON. An instance carries its user handle and counter from create()
 * to later get() calls, so create() has to run first if the registered handle is to come back.
 * Changed fields go in before signing, so they carry a genuine signature and the relying party
 * must catch the field itself. badSignature is applied after signing.
 */
#pragma once
// A software authenticator for tests: a real key pair (P-256, Ed25519 or RSA) held in
// OpenSSL, which answers creation and request options the way a browser hands an
// authenticator's answer back (the standard JSON form), with knobs to break each rule the
// relying party checks.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/webauthn.h"
#include "core/encoding.h"
#include "core/random.h"

namespace hp::auth::testing {

// Just enough CBOR to write what authenticators write.
struct Cbor {
  // Writes the CBOR item head: major type in the top three bits, then n itself below 24, or a
  // marker 24, 25 or 26 followed by one, two or four big-endian bytes. A 32-byte string (major 2)
  // starts 0x58 0x20, and a length of 300 gives 0x59 0x01 0x2C. n must fit in 32 bits.
  static void head(Bytes& out, std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xff) {
      out.push_back(m | 24);
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      out.push_back(m | 25);
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      out.push_back(m | 26);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    }
  }
  // CBOR stores a negative v as -1 - v under major type 1, so -7 becomes 6 and is written as 0x26,
  // and -257 becomes 256 and is written as 0x39 0x01 0x00. The subtraction cannot overflow, even
  // for the smallest int64.
  static Bytes integer(std::int64_t v) {
    Bytes out;
    if (v >= 0)
      head(out, 0, static_cast<std::uint64_t>(v));
    else
      head(out, 1, static_cast<std::uint64_t>(-1 - v));
    return out;
  }
  static Bytes bytes(const Bytes& b) {
    Bytes out;
    head(out, 2, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  static Bytes text(std::string_view s) {
    Bytes out;
    head(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  // Pairs already encoded, key then value.
  static Bytes map(const std::vector<std::pair<Bytes, Bytes>>& pairs) {
    Bytes out;
    head(out, 5, pairs.size());
    for (const auto& [k, v] : pairs) {
      out.insert(out.end(), k.begin(), k.end());
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  // Each element must already be one complete encoded item, since the head states how many items
  // follow and not how many bytes.
  static Bytes array(const std::vector<Bytes>& items) {
    Bytes out;
    head(out, 4, items.size());
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
  }
};

inline Bytes sha256Of(std::span<const std::uint8_t> data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}
// URL-safe alphabet without padding, the form WebAuthn JSON uses for binary members.
inline std::string b64u(std::span<const std::uint8_t> b) { return base64Encode(b, Base64::RawUrl); }

// What to break (or change) in one answer.
struct Tweak {
  std::optional<std::string> type;    // client data type
  std::optional<std::string> origin;  // else the one given
  std::optional<Bytes> challenge;     // else the options' challenge
  std::optional<std::string> rpID;    // hashed into the authenticator data
  std::optional<std::uint8_t> flags;  // else UP | UV
  std::optional<bool> crossOrigin;
  std::string fmt = "none";           // "none", "packed" (self), "packed-other-alg"
  // Has no effect in create() when fmt is "none", because no signature is made there.
  bool badSignature = false;
  std::optional<Bytes> userHandle;    // else the one registered
  // In create() an unset counter gives 0; counting up applies to get().
  std::optional<std::uint32_t> counter;  // else one more than last time
  // Takes precedence over userHandle: the member is left out altogether.
  bool noUserHandle = false;
};

class SoftAuthenticator {
 public:
  // Any algorithm other than ES256 and EdDSA gets a 2048-bit RSA key, while alg_ keeps the number
  // passed in.
  explicit SoftAuthenticator(std::int64_t alg = webauthn::AlgES256) : alg_(alg) {
    if (alg == webauthn::AlgES256)
      key_ = EVP_EC_gen("P-256");
    else if (alg == webauthn::AlgEdDSA)
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    else
      key_ = EVP_RSA_gen(2048);
    id_ = *randomBytes(16);
  }
  ~SoftAuthenticator() { EVP_PKEY_free(key_); }
  // The destructor frees key_, so a copied object would free the same key twice.
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const Bytes& id() const { return id_; }
  std::uint32_t counter() const { return counter_; }
  void setCounter(std::uint32_t c) { counter_ = c; }

  // Encodes the public key as a COSE map. Label 1 is the key type and 3 the algorithm; the
  // negative labels depend on the type: curve, x and y for EC, curve and x for Ed25519, modulus
  // and exponent for RSA.
  Bytes cose() const {
    if (alg_ == webauthn::AlgES256) {
      return Cbor::map({{Cbor::integer(1), Cbor::integer(2)},
                        {Cbor::integer(3), Cbor::integer(alg_)},
                        {Cbor::integer(-1), Cbor::integer(1)},
                        {Cbor::integer(-2), Cbor::bytes(bn(OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                        {Cbor::integer(-3), Cbor::bytes(bn(OSSL_PKEY_PARAM_EC_PUB_Y, 32))}});
    }
    if (alg_ == webauthn::AlgEdDSA) {
      Bytes raw(32);
      // Holds the buffer size going in and the key length coming out.
      std::size_t n = raw.size();
      EVP_PKEY_get_raw_public_key(key_, raw.data(), &n);
      return Cbor::map({{Cbor::integer(1), Cbor::integer(1)},
                        {Cbor::integer(3), Cbor::integer(alg_)},
                        {Cbor::integer(-1), Cbor::integer(6)},
                        {Cbor::integer(-2), Cbor::bytes(raw)}});
    }
    // Width 0 asks bn() for the shortest form, so an exponent of 65537 takes three bytes. EC
    // coordinates need their full 32.
    return Cbor::map({{Cbor::integer(1), Cbor::integer(3)},
                      {Cbor::integer(3), Cbor::integer(alg_)},
                      {Cbor::integer(-1), Cbor::bytes(bn(OSSL_PKEY_PARAM_RSA_N, 0))},
                      {Cbor::integer(-2), Cbor::bytes(bn(OSSL_PKEY_PARAM_RSA_E, 0))}});
  }

  Bytes sign(std::span<const std::uint8_t> data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, and OpenSSL expects a null digest for it.
    const EVP_MD* md = alg_ == webauthn::AlgEdDSA ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_);
    std::size_t n = 0;
    // With no output buffer this call only reports the largest possible size. A DER-encoded ECDSA
    // signature is often a little shorter, hence the resize after the second call.
    EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size());
    Bytes sig(n);
    EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  Bytes clientData(const std::string& type, const Bytes& challenge, const std::string& origin, const Tweak& t) const {
    nlohmann::json cd{{"type", t.type.value_or(type)},
                      {"challenge", b64u(t.challenge.value_or(challenge))},
                      {"origin", t.origin.value_or(origin)},
                      {"crossOrigin", t.crossOrigin.value_or(false)}};
    // Serialized once: these same bytes are both hashed for signing and sent, so a second dump is
    // never needed to match the hash.
    auto s = cd.dump();
    return Bytes(s.begin(), s.end());
  }

  // Lays out 32 bytes of rp id hash, one flag byte and a four-byte big-endian counter, 37 in all,
  // then the attested credential if asked for.
  Bytes authData(const std::string& rpID, std::uint8_t flags, std::uint32_t counter, bool attested) const {
    Bytes ad = sha256Of(asBytes(rpID));
    // FlagAT is added here so the flag agrees with the block that follows; flags set in a Tweak
    // need not include it.
    ad.push_back(attested ? static_cast<std::uint8_t>(flags | webauthn::FlagAT) : flags);
    for (int s = 24; s >= 0; s -= 8) ad.push_back(static_cast<std::uint8_t>(counter >> s));
    if (attested) {
      ad.insert(ad.end(), 16, 0xAA);  // AAGUID
      // The id length takes two big-endian bytes, 0x00 0x10 for 16. The key after it has no length
      // field, so a reader finds its end by decoding the CBOR.
      ad.push_back(static_cast<std::uint8_t>(id_.size() >> 8));
      ad.push_back(static_cast<std::uint8_t>(id_.size()));
      ad.insert(ad.end(), id_.begin(), id_.end());
      auto k = cose();
      ad.insert(ad.end(), k.begin(), k.end());
    }
    return ad;
  }

  // Answers {"publicKey": creation options} as navigator.credentials.create() would.
  nlohmann::json create(const nlohmann::json& options, const std::string& origin, const Tweak& t = {}) {
    const auto& pk = options.at("publicKey");
    // Kept for get(), which returns it as userHandle.
    handle_ = *base64Decode(pk.at("user").at("id").get<std::string>(), Base64::RawUrl);
    auto challenge = *base64Decode(pk.at("challenge").get<std::string>(), Base64::RawUrl);
    auto rpID = t.rpID.value_or(pk.at("rp").at("id").get<std::string>());
    // Registering again restarts the count, so one authenticator can serve many cases.
    counter_ = t.counter.value_or(0);
    auto cd = clientData("webauthn.create", challenge, origin, t);
    auto ad = authData(rpID, t.flags.value_or(webauthn::FlagUP | webauthn::FlagUV), counter_, true);
    // The "none" format requires an empty statement map.
    Bytes stmt = Cbor::map({});
    if (t.fmt != "none") {
      // Self attestation signs the authenticator data followed by the client data hash, using the
      // credential's own key.
      Bytes data = ad;
      auto h = sha256Of(cd);
      data.insert(data.end(), h.begin(), h.end());
      auto sig = sign(data);
      // Flips one bit of the last byte. In an ECDSA signature that byte belongs to the number s,
      // so the DER stays well formed and the failure is in the signature check.
      if (t.badSignature) sig.back() ^= 0x01;
      // Only the stated algorithm changes; the signature is still made with the real key.
      auto alg = t.fmt == "packed-other-alg" ? (alg_ == webauthn::AlgES256 ? webauthn::AlgRS256 : webauthn::AlgES256)
                                             : alg_;
      stmt = Cbor::map({{Cbor::text("alg"), Cbor::integer(alg)}, {Cbor::text("sig"), Cbor::bytes(sig)}});
    }
    auto fmt = t.fmt == "none" ? "none" : "packed";
    auto att = Cbor::map(
        {{Cbor::text("fmt"), Cbor::text(fmt)}, {Cbor::text("attStmt"), stmt}, {Cbor::text("authData"), Cbor::bytes(ad)}});
    // The JSON library turns a list of string-and-value pairs into an object, while {"internal"}
    // becomes an array of one string.
    return {{"id", b64u(id_)},
            {"rawId", b64u(id_)},
            {"type", "public-key"},
            {"authenticatorAttachment", "platform"},
            {"clientExtensionResults", nlohmann::json::object()},
            {"response",
             {{"clientDataJSON", b64u(cd)},
              {"attestationObject", b64u(att)},
              {"transports", {"internal"}},
              {"publicKeyAlgorithm", alg_}}}};
  }

  // Answers {"publicKey": request options} as navigator.credentials.get() would.
  nlohmann::json get(const nlohmann::json& options, const std::string& origin, const Tweak& t = {}) {
    const auto& pk = options.at("publicKey");
    auto challenge = *base64Decode(pk.at("challenge").get<std::string>(), Base64::RawUrl);
    auto rpID = t.rpID.value_or(pk.at("rpId").get<std::string>());
    // Stored before signing, so a forced counter is also the base for the next answer: after 2, an
    // unforced sign-in reports 3.
    counter_ = t.counter.value_or(counter_ + 1);
    auto cd = clientData("webauthn.get", challenge, origin, t);
    auto ad = authData(rpID, t.flags.value_or(webauthn::FlagUP | webauthn::FlagUV), counter_, false);
    Bytes data = ad;
    auto h = sha256Of(cd);
    data.insert(data.end(), h.begin(), h.end());
    auto sig = sign(data);
    if (t.badSignature) sig.back() ^= 0x01;
    nlohmann::json resp{{"clientDataJSON", b64u(cd)}, {"authenticatorData", b64u(ad)}, {"signature", b64u(sig)}};
    if (!t.noUserHandle) resp["userHandle"] = b64u(t.userHandle.value_or(handle_));
    return {{"id", b64u(id_)},
            {"rawId", b64u(id_)},
            {"type", "public-key"},
            {"authenticatorAttachment", "platform"},
            {"clientExtensionResults", nlohmann::json::object()},
            {"response", resp}};
  }

 private:
  // Returns a key number as big-endian bytes, left-padded with zeros to width. Without the
  // padding, a P-256 coordinate that happens to start with a zero byte would come out shorter than
  // 32.
  Bytes bn(const char* name, std::size_t width) const {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed here.
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &v);
    std::size_t n = width ? width : static_cast<std::size_t>(BN_num_bytes(v));
    Bytes out(n);
    BN_bn2binpad(v, out.data(), static_cast<int>(n));
    BN_free(v);
    return out;
  }

  std::int64_t alg_;
  EVP_PKEY* key_ = nullptr;
  Bytes id_;
  Bytes handle_;
  std::uint32_t counter_ = 0;
};

}  // namespace hp::auth::testing
