/*
 * Turns a browser's WebAuthn answers into checked credentials, and builds the options that start
 * each ceremony. An answer goes from JSON to raw bytes, then through the client data,
 * authenticator data and CBOR parsers, and last through the checks on challenge, origin, flags and
 * signature. Registration yields a Credential whose COSE key is kept as it was encoded; a sign-in
 * parses that key again and updates the same record. The functions share no state, so the caller
 * must carry the challenge from the options to the Expectation and store the record afterwards.
 */
#include "auth/webauthn.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace hp::auth::webauthn {

namespace {

// ---- small owners for C handles ----

struct CborFree {
  // cbor_decref wants the address of a pointer and may null it; here that is only the local
  // parameter.
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// sides, so the lengths must be compared first.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The length of the one CBOR item at `pos`, walking its heads only; nullopt when it is
// malformed, indefinite, nested too deep, or declares more items or bytes than remain.
// libcbor reserves room for a declared count before reading the items, so a few bytes
// declaring billions of entries must never reach it.
std::optional<std::size_t> cborExtent(std::span<const std::uint8_t> raw, std::size_t pos, int depth) {
  // loadCBOR starts at depth 0, and each array, map or tag adds one. Depths up to 16 pass and 17
  // is refused, which bounds the recursion on hostile nesting.
  if (depth > 16 || pos >= raw.size()) return std::nullopt;
  // The top three bits give the kind of item, the low five a small number or the width of one that
  // follows. 0xa5 is major 5 with info 5, a map of five pairs; 0x58 is major 2 with info 24, a
  // byte string whose length is in the next byte.
  const std::uint8_t major = raw[pos] >> 5, info = raw[pos] & 0x1f;
  std::size_t p = pos + 1;
  std::uint64_t n = info;
  if (info >= 24 && info <= 27) {
    // Info 24 to 27 means 1, 2, 4 or 8 more bytes, big-endian. For 0x59 0x01 0x00 the width is 2
    // and n becomes 256.
    const std::size_t width = std::size_t{1} << (info - 24);
    // p is at most raw.size() here, so the subtraction cannot wrap; adding width to p and
    // comparing would be the weaker habit.
    if (raw.size() - p < width) return std::nullopt;
    n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | raw[p + i];
    p += width;
  } else if (info > 27) {
    return std::nullopt;  // indefinite lengths and reserved values
  }
  const std::size_t left = raw.size() - p;
  switch (major) {
    case 0:
    case 1:
    case 7:
      // For these kinds n is the value itself, not a length, so the item ends with its head.
      return p - pos;
    case 2:
    case 3:
      // Compared as 64 bits before the cast, so a huge declared length can neither be truncated
      // nor overflow the sum.
      if (n > left) return std::nullopt;
      return p - pos + static_cast<std::size_t>(n);
    case 4:
    case 5: {
      // Doubling can wrap: n = 2^63 gives items = 0. That is why n is tested against `left` as
      // well as items. Each item takes at least one byte, so more items than bytes left can never
      // fit.
      const std::uint64_t items = major == 5 ? n * 2 : n;
      if (n > left || items > left) return std::nullopt;
      for (std::uint64_t i = 0; i < items; ++i) {
        auto e = cborExtent(raw, p, depth + 1);
        if (!e) return std::nullopt;
        p += *e;
      }
      return p - pos;
    }
    default: {  // 6: a tag and the item it tags
      // The head held only the tag number; the tagged item follows directly and its extent is
      // added to the head's.
      auto e = cborExtent(raw, p, depth + 1);
      if (!e) return std::nullopt;
      return p - pos + *e;
    }
  }
}

// One CBOR item that fills `raw` exactly (or, with `used`, a prefix of it).
Result<CborPtr> loadCBOR(std::span<const std::uint8_t> raw, std::size_t* used = nullptr) {
  if (raw.empty()) return fail("webauthn: empty CBOR");
  auto extent = cborExtent(raw, 0, 0);
  if (!extent) return fail("webauthn: malformed CBOR");
  // Without `used` the caller claims the whole input is one item. With it, more data may follow
  // and the caller goes on from *used.
  if (!used && *extent != raw.size()) return fail("webauthn: bytes after the CBOR item");
  // From here libcbor sees only the bytes whose counts and nesting cborExtent has checked.
  raw = raw.first(*extent);
  cbor_load_result res{};
  CborPtr item(cbor_load(raw.data(), raw.size(), &res));
  if (!item || res.error.code != CBOR_ERR_NONE) return fail("webauthn: malformed CBOR");
  // Both readers must agree on the length, because parseAuthData uses it as an offset into its
  // input.
  if (res.read != raw.size()) return fail("webauthn: malformed CBOR");
  if (used) *used = res.read;
  return item;
}

bool isInt(const cbor_item_t* v) { return cbor_isa_uint(v) || cbor_isa_negint(v); }
// CBOR integers as signed 64-bit values; false when out of range.
bool intValue(const cbor_item_t* v, std::int64_t& out) {
  // CBOR stores a negative integer as -1 - u, so a stored 6 means -7, which is AlgES256. With u
  // held to INT64_MAX the lowest result is exactly INT64_MIN, and the arithmetic cannot overflow.
  std::uint64_t u = cbor_get_int(v);
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = cbor_isa_uint(v) ? static_cast<std::int64_t>(u) : -1 - static_cast<std::int64_t>(u);
  return true;
}

std::optional<std::string> textOf(const cbor_item_t* v) {
  // An indefinite string is held as separate chunks, so its handle would not point at text. The
  // copy returned outlives the CBOR item.
  if (!cbor_isa_string(v) || !cbor_string_is_definite(v)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(v)), cbor_string_length(v));
}
std::optional<Bytes> bytesOf(const cbor_item_t* v) {
  if (!cbor_isa_bytestring(v) || !cbor_bytestring_is_definite(v)) return std::nullopt;
  const auto* p = cbor_bytestring_handle(v);
  return Bytes(p, p + cbor_bytestring_length(v));
}

// A definite map's value under a text key (nullptr when absent); a key twice is an error.
Result<const cbor_item_t*> member(const cbor_item_t* map, std::string_view key) {
  // The map must have passed isMap. The pointer returned is borrowed from it and lives only as
  // long as the root item. The loop goes on after a match, since stopping there would let a second
  // value for the same key go unnoticed.
  const cbor_item_t* found = nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    auto k = textOf(pairs[i].key);
    if (k && *k == key) {
      if (found) return fail("webauthn: a CBOR key appears twice");
      found = pairs[i].value;
    }
  }
  return found;
}
// The same under an integer key (COSE).
Result<const cbor_item_t*> member(const cbor_item_t* map, std::int64_t key) {
  const cbor_item_t* found = nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    std::int64_t k = 0;
    // Keys that are not integers, or do not fit 64 bits, are passed over and not treated as
    // errors.
    if (isInt(pairs[i].key) && intValue(pairs[i].key, k) && k == key) {
      if (found) return fail("webauthn: a CBOR key appears twice");
      found = pairs[i].value;
    }
  }
  return found;
}
// Takes nullptr too, so the result of member() can be tested directly and an absent value simply
// is not a map.
bool isMap(const cbor_item_t* v) { return v && cbor_isa_map(v) && cbor_map_is_definite(v); }

Result<Bytes> spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, which has to go back through
  // OPENSSL_free once copied.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return fail("webauthn: public key does not encode");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<PkeyPtr> keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The parameters built here are freed here; the builder stays the caller's to free.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool made = params && ctx && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  // Takes ownership before the check below, so a key that fails it is freed on return. When
  // creation failed, key is still null and nothing is freed.
  PkeyPtr owned(key);
  if (made) {
    // The point (or modulus) must make a usable public key, not just decode.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    made = check && EVP_PKEY_public_check(check) > 0;
    EVP_PKEY_CTX_free(check);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!made) return fail("webauthn: not a valid public key");
  return owned;
}

Result<std::string> b64field(const nlohmann::json& obj, std::string_view key, bool required) {
  auto it = obj.find(key);
  // A missing member and a JSON null count as the same. If optional, both give an empty string,
  // but a value of another type is an error even then.
  if (it == obj.end() || it->is_null()) {
    if (required) return failf("webauthn: \"{}\" missing", key);
    return std::string();
  }
  if (!it->is_string()) return failf("webauthn: \"{}\" is not text", key);
  return it->get<std::string>();
}

Result<Bytes> b64decode(std::string_view text) {
  // Unpadded text is tried first, then padded, so the single byte 0xff is accepted as "_w" and as
  // "_w==".
  if (auto b = base64Decode(text, Base64::RawUrl)) return b;
  if (auto b = base64Decode(text, Base64::Url)) return b;
  return fail("webauthn: not base64url");
}

Result<Bytes> b64member(const nlohmann::json& obj, std::string_view key, bool required) {
  HP_TRY(auto text, b64field(obj, key, required));
  // A required field that is present but empty fails here, so callers never get empty bytes for
  // one. For an optional field, empty and absent look alike.
  if (text.empty()) {
    if (required) return failf("webauthn: \"{}\" empty", key);
    return Bytes{};
  }
  return b64decode(text);
}

// The common outer shape: {"id", "rawId", "type": "public-key", "response": {...},
// "authenticatorAttachment"}. Gives the parsed JSON and fills the id and attachment.
Result<nlohmann::json> readCredentialJSON(std::string_view json, Bytes& rawID, std::string& attachment) {
  // The `false` turns exceptions off: bad JSON comes back as a discarded value, tested on the next
  // line.
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("webauthn: credential is not a JSON object");
  HP_TRY(auto type, b64field(v, "type", true));
  if (type != "public-key") return fail("webauthn: credential type is not public-key");
  HP_TRY(auto id, b64field(v, "id", true));
  HP_TRY(auto raw, b64field(v, "rawId", true));
  // The texts are compared, not the decoded bytes, so one id with padding and the other without
  // would be refused.
  if (id != raw) return fail("webauthn: id and rawId differ");
  HP_TRY(rawID, b64decode(raw));
  if (rawID.empty() || rawID.size() > MaxCredentialIDBytes) return fail("webauthn: credential id length");
  HP_TRY(attachment, b64field(v, "authenticatorAttachment", false));
  // An unknown attachment is dropped instead of failing the ceremony; it is a hint that no check
  // depends on.
  if (!attachment.empty() && attachment != "platform" && attachment != "cross-platform") attachment.clear();
  auto resp = v.find("response");
  if (resp == v.end() || !resp->is_object()) return fail("webauthn: \"response\" missing");
  return *resp;
}

Result<void> checkClientData(const ClientData& cd, std::string_view type, const Expectation& want) {
  // The type keeps the ceremonies apart: a client data object made for a registration cannot pass
  // as a sign-in, or the reverse.
  if (cd.type != type) return failf("webauthn: client data type is not {}", type);
  if (!sameBytes(cd.challenge, want.challenge)) return fail("webauthn: challenge does not match");
  // A comparison of the exact text, so scheme, host and port must all be written as expected.
  if (cd.origin != want.origin) return fail("webauthn: origin does not match");
  if (cd.crossOrigin) return fail("webauthn: cross-origin request");
  return ok();
}

Result<void> checkFlags(const AuthData& ad, const Expectation& want) {
  // Authenticator data carries only the SHA-256 of the rp id, so the expected id is hashed to
  // compare.
  if (!sameBytes(ad.rpIDHash, sha256(asBytes(want.rpID)))) return fail("webauthn: rp id hash does not match");
  if (!(ad.flags & FlagUP)) return fail("webauthn: user not present");
  if (!(ad.flags & FlagUV)) return fail("webauthn: user not verified");
  // Flags 0x1d (present, verified, eligible, backed up) pass; 0x15 lacks the eligible bit and
  // contradicts itself.
  if ((ad.flags & FlagBS) && !(ad.flags & FlagBE)) return fail("webauthn: backed up but not backup eligible");
  return ok();
}

Bytes signedData(std::span<const std::uint8_t> authData, std::span<const std::uint8_t> clientDataJSON) {
  // The signed message is the authenticator data followed by the 32-byte hash of the client data.
  // Both must be the bytes as received: JSON written out again could differ and no signature would
  // match. The hash is what ties the challenge and origin to the signature.
  Bytes data(authData.begin(), authData.end());
  auto h = sha256(clientDataJSON);
  data.insert(data.end(), h.begin(), h.end());
  return data;
}

// The same three algorithms are listed in creationOptions and handled in parseCOSEKey and
// verifySignature; a new one must be added in all four places.
bool supportedAlg(std::int64_t alg) { return alg == AlgES256 || alg == AlgEdDSA || alg == AlgRS256; }

}  // namespace

// ---- parsing ----

Result<AuthData> parseAuthData(std::span<const std::uint8_t> raw) {
  // The fixed part is 32 bytes of hash, 1 of flags and 4 of counter, 37 in all.
  if (raw.size() < 37) return fail("webauthn: authenticator data too short");
  AuthData ad;
  ad.rpIDHash.assign(raw.begin(), raw.begin() + 32);
  ad.flags = raw[32];
  // Big-endian: the bytes 00 00 01 02 give 258. The casts come first so that the shift by 24 is
  // done unsigned.
  ad.signCount = (std::uint32_t(raw[33]) << 24) | (std::uint32_t(raw[34]) << 16) | (std::uint32_t(raw[35]) << 8) |
                 std::uint32_t(raw[36]);
  std::size_t pos = 37;
  if (ad.flags & FlagAT) {
    // 16 bytes of AAGUID and a 2-byte id length. With a length of 64 the id starts at offset 55
    // and the key at 119.
    if (raw.size() < pos + 18) return fail("webauthn: attested credential data too short");
    ad.aaguid.assign(raw.begin() + pos, raw.begin() + pos + 16);
    std::size_t len = (std::size_t(raw[pos + 16]) << 8) | raw[pos + 17];
    pos += 18;
    if (len == 0 || len > MaxCredentialIDBytes) return fail("webauthn: credential id length");
    if (raw.size() < pos + len) return fail("webauthn: credential id past the end");
    ad.credentialID.assign(raw.begin() + pos, raw.begin() + pos + len);
    pos += len;
    std::size_t used = 0;
    // The key's length is written nowhere; only the end of its CBOR item shows where it stops and
    // extensions may begin.
    HP_TRY(auto key, loadCBOR(raw.subspan(pos), &used));
    if (!isMap(key.get())) return fail("webauthn: credential public key is not a map");
    // Kept as the original bytes, which the record stores and parseCOSEKey reads again at each
    // sign-in.
    ad.publicKey.assign(raw.begin() + pos, raw.begin() + pos + used);
    pos += used;
  }
  // Extensions are parsed just to find their end, and their contents are dropped. If the flag is
  // set with nothing left, loadCBOR gets an empty span and fails.
  if (ad.flags & FlagED) {
    std::size_t used = 0;
    HP_TRY(auto ext, loadCBOR(raw.subspan(pos), &used));
    if (!isMap(ext.get())) return fail("webauthn: extensions are not a map");
    pos += used;
  }
  // Also catches a key or extensions sent without their flag, since pos then stops before them.
  if (pos != raw.size()) return fail("webauthn: bytes after the authenticator data");
  return ad;
}

Result<ClientData> parseClientData(std::span<const std::uint8_t> raw) {
  auto v = nlohmann::json::parse(asText(raw), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("webauthn: client data is not a JSON object");
  ClientData cd;
  HP_TRY(cd.type, b64field(v, "type", true));
  HP_TRY(auto challenge, b64field(v, "challenge", true));
  // The browser writes the challenge base64url without padding; nothing else matches.
  auto ch = base64Decode(challenge, Base64::RawUrl);
  if (!ch) return fail("webauthn: challenge is not base64url");
  cd.challenge = std::move(*ch);
  HP_TRY(cd.origin, b64field(v, "origin", true));
  // Absent or null leaves crossOrigin false, as older browsers leave the member out.
  if (auto it = v.find("crossOrigin"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("webauthn: crossOrigin is not a boolean");
    cd.crossOrigin = it->get<bool>();
  }
  return cd;
}

Result<AttestationObject> parseAttestationObject(std::span<const std::uint8_t> raw) {
  HP_TRY(auto obj, loadCBOR(raw));
  if (!isMap(obj.get())) return fail("webauthn: attestation object is not a map");
  AttestationObject out;
  // The pointers from member() point into `obj`, which therefore has to stay alive to the end of
  // the function; whatever goes into `out` is copied.
  HP_TRY(auto fmt, member(obj.get(), "fmt"));
  HP_TRY(auto authData, member(obj.get(), "authData"));
  HP_TRY(auto stmt, member(obj.get(), "attStmt"));
  auto f = fmt ? textOf(fmt) : std::nullopt;
  auto ad = authData ? bytesOf(authData) : std::nullopt;
  if (!f || !ad || !isMap(stmt)) return fail("webauthn: attestation object lacks fmt, authData or attStmt");
  out.fmt = *f;
  out.authData = *ad;
  // Counts every member, including ones not read below, so verifyRegistration can hold a "none"
  // attestation to a truly empty map.
  out.emptyStatement = cbor_map_size(stmt) == 0;
  HP_TRY(auto alg, member(stmt, "alg"));
  // alg, sig and x5c may each be missing at this stage; which of them a format needs is decided in
  // verifyRegistration.
  if (alg) {
    std::int64_t a = 0;
    if (!isInt(alg) || !intValue(alg, a)) return fail("webauthn: attestation alg is not an integer");
    out.alg = a;
  }
  HP_TRY(auto sig, member(stmt, "sig"));
  if (sig) {
    auto s = bytesOf(sig);
    if (!s) return fail("webauthn: attestation sig is not bytes");
    out.sig = *s;
  }
  HP_TRY(auto x5c, member(stmt, "x5c"));
  if (x5c) {
    // An empty list is an error so that an empty out.x5c can only mean the member was absent.
    // verifyRegistration reads that as self attestation.
    if (!cbor_isa_array(x5c) || !cbor_array_is_definite(x5c) || cbor_array_size(x5c) == 0)
      return fail("webauthn: x5c is not a list of certificates");
    auto* items = cbor_array_handle(x5c);
    for (std::size_t i = 0; i < cbor_array_size(x5c); ++i) {
      auto c = bytesOf(items[i]);
      if (!c) return fail("webauthn: x5c is not a list of certificates");
      out.x5c.push_back(*c);
    }
  }
  return out;
}

Result<PublicKey> parseCOSEKey(std::span<const std::uint8_t> cose) {
  HP_TRY(auto key, loadCBOR(cose));
  if (!isMap(key.get())) return fail("webauthn: COSE key is not a map");
  // Fails when the label is absent, is not an integer or is out of range, so the branches below
  // need only compare values.
  auto intMember = [&](std::int64_t k) -> Result<std::int64_t> {
    HP_TRY(auto v, member(key.get(), k));
    std::int64_t out = 0;
    if (!v || !isInt(v) || !intValue(v, out)) return failf("webauthn: COSE key lacks integer {}", k);
    return out;
  };
  auto bytesMember = [&](std::int64_t k) -> Result<Bytes> {
    HP_TRY(auto v, member(key.get(), k));
    auto b = v ? bytesOf(v) : std::nullopt;
    if (!b) return failf("webauthn: COSE key lacks bytes {}", k);
    return *b;
  };
  // COSE label 1 is the key type and 3 the algorithm. The negative labels depend on the type: -1
  // is the curve for EC and Ed25519 keys but the modulus for RSA. The branch is picked by alg, so
  // each one must also check kty.
  HP_TRY(auto kty, intMember(1));
  HP_TRY(auto alg, intMember(3));
  PkeyPtr pkey;
  if (alg == AlgES256) {
    HP_TRY(auto crv, intMember(-1));
    HP_TRY(auto x, bytesMember(-2));
    HP_TRY(auto y, bytesMember(-3));
    if (kty != 2 || crv != 1 || x.size() != 32 || y.size() != 32) return fail("webauthn: not a P-256 key");
    // 0x04 marks an uncompressed point, so OpenSSL gets 1 + 32 + 32 = 65 bytes. Whether the point
    // lies on the curve is settled by the check in keyFromParams.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return fail("webauthn: out of memory");
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    auto k = keyFromParams("EC", bld);
    // Freed before HP_TRY, which may return early and would leak the builder.
    OSSL_PARAM_BLD_free(bld);
    HP_TRY(pkey, std::move(k));
  } else if (alg == AlgEdDSA) {
    HP_TRY(auto crv, intMember(-1));
    HP_TRY(auto x, bytesMember(-2));
    if (kty != 1 || crv != 6 || x.size() != 32) return fail("webauthn: not an Ed25519 key");
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size()));
    if (!pkey) return fail("webauthn: not a valid public key");
  } else if (alg == AlgRS256) {
    // Both are unsigned big-endian numbers. The test on the top bit of n[0] refuses leading zeros,
    // so the byte count fixes the size: 256 bytes are exactly 2048 bits and 1024 bytes are 8192.
    HP_TRY(auto n, bytesMember(-1));
    HP_TRY(auto e, bytesMember(-2));
    // At least 2048 bits; a longer key than 8192 bits is not a passkey.
    if (kty != 3 || n.size() < 256 || n.size() > 1024 || e.empty() || e.size() > 8 || (n[0] & 0x80) == 0)
      return fail("webauthn: not a usable RSA key");
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Starts as a failure and is replaced only once every allocation and push has worked. The
    // frees below thus run on both paths, and each of them accepts null.
    Result<PkeyPtr> k = fail("webauthn: out of memory");
    if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be))
      k = keyFromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    HP_TRY(pkey, std::move(k));
  } else {
    return failf("webauthn: algorithm {} is not supported", alg);
  }
  // Every key type leaves in the same DER form, which certificate keys share, so verifySignature
  // has a single kind of input.
  HP_TRY(auto spki, spkiOf(pkey.get()));
  return PublicKey{alg, std::move(spki)};
}

Result<void> verifySignature(const PublicKey& key, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> sig) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
  const unsigned char* p = key.spki.data();
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.spki.size())));
  if (!pkey) return fail("webauthn: stored public key does not decode");
  // The algorithm and the key can come from different places: for a certificate, alg is from the
  // statement and the key from the certificate. They are matched here before anything is verified.
  const int id = EVP_PKEY_get_base_id(pkey.get());
  const EVP_MD* md = nullptr;
  switch (key.alg) {
    case AlgES256:
      if (id != EVP_PKEY_EC) return fail("webauthn: key does not fit its algorithm");
      md = EVP_sha256();
      break;
    case AlgEdDSA:
      // md stays null for Ed25519, which does its own hashing; OpenSSL refuses a digest for it.
      if (id != EVP_PKEY_ED25519) return fail("webauthn: key does not fit its algorithm");
      break;
    case AlgRS256:
      if (id != EVP_PKEY_RSA) return fail("webauthn: key does not fit its algorithm");
      md = EVP_sha256();
      break;
    default:
      return failf("webauthn: algorithm {} is not supported", key.alg);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The one-shot call is needed because Ed25519 cannot be verified piecewise. Only 1 means a good
  // signature; 0 and negative values are both failures.
  bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey.get()) > 0 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!good) return fail("webauthn: signature does not verify");
  return ok();
}

Result<RegistrationResponse> parseRegistrationResponse(std::string_view json) {
  RegistrationResponse out;
  HP_TRY(auto resp, readCredentialJSON(json, out.rawID, out.attachment));
  HP_TRY(out.clientDataJSON, b64member(resp, "clientDataJSON", true));
  HP_TRY(out.attestationObject, b64member(resp, "attestationObject", true));
  // Transports are hints, so bad ones never fail the answer: a value that is not an array is
  // ignored, and entries that are not text or exceed 32 bytes are skipped. At most 8 are kept,
  // which bounds what goes into the stored record.
  if (auto it = resp.find("transports"); it != resp.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string() && out.transports.size() < 8 && t.get_ref<const std::string&>().size() <= 32)
        out.transports.push_back(t.get<std::string>());
  }
  return out;
}

Result<AssertionResponse> parseAssertionResponse(std::string_view json) {
  AssertionResponse out;
  HP_TRY(auto resp, readCredentialJSON(json, out.rawID, out.attachment));
  HP_TRY(out.clientDataJSON, b64member(resp, "clientDataJSON", true));
  HP_TRY(out.authenticatorData, b64member(resp, "authenticatorData", true));
  HP_TRY(out.signature, b64member(resp, "signature", true));
  HP_TRY(out.userHandle, b64member(resp, "userHandle", false));
  return out;
}

// ---- the stored record ----

nlohmann::json encodeCredential(const Credential& c) {
  // decodeCredential looks for these exact names and this unpadded form. Renaming a member would
  // make records already stored fail to load.
  auto b64 = [](const Bytes& b) { return base64Encode(b, Base64::RawUrl); };
  return {{"id", b64(c.id)},
          {"publicKey", b64(c.publicKey)},
          {"alg", c.alg},
          {"attestationType", c.attestationType},
          {"attestationFormat", c.attestationFormat},
          {"transports", c.transports},
          {"flags",
           {{"userPresent", c.userPresent},
            {"userVerified", c.userVerified},
            {"backupEligible", c.backupEligible},
            {"backupState", c.backupState}}},
          {"aaguid", b64(c.aaguid)},
          {"signCount", c.signCount},
          {"cloneWarning", c.cloneWarning},
          {"attachment", c.attachment},
          {"attestation", {{"clientDataJSON", b64(c.clientDataJSON)}, {"attestationObject", b64(c.attestationObject)}}}};
}

Result<Credential> decodeCredential(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("webauthn: stored credential is not a JSON object");
  // at(), get() and get_ref() throw when a member is missing or has the wrong type. The catch
  // turns that into an ordinary error, so no exception leaves the function.
  try {
    Credential c;
    auto bytes = [](const nlohmann::json& t) -> Result<Bytes> {
      const auto& s = t.get_ref<const std::string&>();
      if (s.empty()) return Bytes{};
      return base64Decode(s, Base64::RawUrl);
    };
    HP_TRY(c.id, bytes(v.at("id")));
    HP_TRY(c.publicKey, bytes(v.at("publicKey")));
    c.alg = v.at("alg").get<std::int64_t>();
    c.attestationType = v.at("attestationType").get<std::string>();
    c.attestationFormat = v.at("attestationFormat").get<std::string>();
    c.transports = v.at("transports").get<std::vector<std::string>>();
    const auto& f = v.at("flags");
    c.userPresent = f.at("userPresent").get<bool>();
    c.userVerified = f.at("userVerified").get<bool>();
    c.backupEligible = f.at("backupEligible").get<bool>();
    c.backupState = f.at("backupState").get<bool>();
    HP_TRY(c.aaguid, bytes(v.at("aaguid")));
    c.signCount = v.at("signCount").get<std::uint32_t>();
    c.cloneWarning = v.at("cloneWarning").get<bool>();
    c.attachment = v.at("attachment").get<std::string>();
    HP_TRY(c.clientDataJSON, bytes(v.at("attestation").at("clientDataJSON")));
    HP_TRY(c.attestationObject, bytes(v.at("attestation").at("attestationObject")));
    // Other fields may be empty, but without an id or key no sign-in could ever be checked against
    // the record.
    if (c.id.empty() || c.publicKey.empty()) return fail("webauthn: stored credential lacks its id or key");
    return c;
  } catch (const nlohmann::json::exception&) {
    return fail("webauthn: stored credential is malformed");
  }
}

// ---- ceremonies ----

Result<Credential> verifyRegistration(const Expectation& want, const RegistrationResponse& resp) {
  HP_TRY(auto cd, parseClientData(resp.clientDataJSON));
  HP_CHECK(checkClientData(cd, "webauthn.create", want));
  HP_TRY(auto att, parseAttestationObject(resp.attestationObject));
  HP_TRY(auto ad, parseAuthData(att.authData));
  HP_CHECK(checkFlags(ad, want));
  if (!(ad.flags & FlagAT)) return fail("webauthn: no attested credential data");
  // rawID comes from the outer JSON, which no signature covers, while this id sits inside the
  // authenticator data. The record takes the latter.
  if (!sameBytes(ad.credentialID, resp.rawID)) return fail("webauthn: credential id differs from rawId");
  // Parsed even for a "none" attestation, so a key that could not verify a later sign-in is
  // refused before it is stored.
  HP_TRY(auto key, parseCOSEKey(ad.publicKey));
  if (!supportedAlg(key.alg)) return fail("webauthn: algorithm not offered");

  Credential c;
  c.attestationFormat = att.fmt;
  if (att.fmt == "none") {
    if (!att.emptyStatement) return fail("webauthn: a none attestation with a statement");
    c.attestationType = "none";
  } else if (att.fmt == "packed") {
    if (!att.alg || att.sig.empty()) return fail("webauthn: packed attestation lacks alg or sig");
    auto data = signedData(att.authData, resp.clientDataJSON);
    // Without a certificate the credential's own key must have signed, hence the stated algorithm
    // has to be that key's.
    if (att.x5c.empty()) {
      if (*att.alg != key.alg) return fail("webauthn: self attestation alg differs from the key's");
      HP_CHECK(verifySignature(key, data, att.sig));
      c.attestationType = "self";
    } else {
      // The certificate's key signs; whose certificate it is is not checked (see the top).
      const unsigned char* p = att.x5c[0].data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(att.x5c[0].size()));
      if (!cert) return fail("webauthn: attestation certificate does not decode");
      // X509_get0_pubkey lends the certificate's key without giving it away, so it is encoded
      // before X509_free. The error is looked at only afterwards, which frees the certificate on
      // both paths.
      auto spki = spkiOf(X509_get0_pubkey(cert));
      X509_free(cert);
      if (!spki) return fail(spki.error());
      HP_CHECK(verifySignature(PublicKey{*att.alg, *spki}, data, att.sig));
      c.attestationType = "basic";
    }
  } else {
    return failf("webauthn: attestation format \"{}\" is not accepted", att.fmt);
  }
  c.id = ad.credentialID;
  c.publicKey = ad.publicKey;
  c.alg = key.alg;
  c.transports = resp.transports;
  // Converting to bool makes any nonzero mask result true, as 0x04 for FlagUV. The first two are
  // true for every new record, because checkFlags refused the rest.
  c.userPresent = ad.flags & FlagUP;
  c.userVerified = ad.flags & FlagUV;
  c.backupEligible = ad.flags & FlagBE;
  c.backupState = ad.flags & FlagBS;
  c.aaguid = ad.aaguid;
  c.signCount = ad.signCount;
  c.attachment = resp.attachment;
  c.clientDataJSON = resp.clientDataJSON;
  c.attestationObject = resp.attestationObject;
  return c;
}

Result<void> verifyAssertion(const Expectation& want, const AssertionResponse& resp, Credential& cred) {
  // `cred` is written only after the signature has verified; any earlier failure returns with the
  // record unchanged.
  if (!sameBytes(resp.rawID, cred.id)) return fail("webauthn: assertion is for another credential");
  HP_TRY(auto cd, parseClientData(resp.clientDataJSON));
  HP_CHECK(checkClientData(cd, "webauthn.get", want));
  HP_TRY(auto ad, parseAuthData(resp.authenticatorData));
  HP_CHECK(checkFlags(ad, want));
  // Whether a credential can be backed up is fixed when it is made.
  if (bool(ad.flags & FlagBE) != cred.backupEligible) return fail("webauthn: backup eligibility changed");
  // The algorithm used is the one inside the stored COSE key, not cred.alg.
  HP_TRY(auto key, parseCOSEKey(cred.publicKey));
  HP_CHECK(verifySignature(key, signedData(resp.authenticatorData, resp.clientDataJSON), resp.signature));

  // Counters that never moved (both zero) are authenticators without one.
  if ((ad.signCount != 0 || cred.signCount != 0) && ad.signCount <= cred.signCount)
    cred.cloneWarning = true;
  else
    cred.signCount = ad.signCount;
  // With 9 stored, an answer of 7 sets cloneWarning and leaves 9 in place; a later 10 is stored,
  // but the warning stays, as nothing here clears it. The flags are updated in either case.
  cred.userPresent = ad.flags & FlagUP;
  cred.userVerified = ad.flags & FlagUV;
  cred.backupState = ad.flags & FlagBS;
  // An answer that names no attachment, or an unknown one, leaves the stored value alone.
  if (!resp.attachment.empty()) cred.attachment = resp.attachment;
  return ok();
}

// ---- options ----

nlohmann::json creationOptions(std::string_view rpID, std::string_view rpName, const CreationUser& user,
                               std::span<const std::uint8_t> challenge, const std::vector<Credential>& exclude,
                               std::int64_t timeoutMs) {
  // An authenticator that already holds one of these credentials declines to make another, which
  // prevents duplicates for the same account.
  auto excluded = nlohmann::json::array();
  for (const auto& c : exclude) {
    nlohmann::json e{{"type", "public-key"}, {"id", base64Encode(c.id, Base64::RawUrl)}};
    if (!c.transports.empty()) e["transports"] = c.transports;
    excluded.push_back(std::move(e));
  }
  auto params = nlohmann::json::array();
  // Browsers read this list in order of preference, so ES256 is asked for first.
  for (auto alg : {AlgES256, AlgEdDSA, AlgRS256}) params.push_back({{"type", "public-key"}, {"alg", alg}});
  // A resident key is required because requestOptions names no credentials. requireResidentKey
  // says the same to browsers that know only the older member. User verification must stay
  // "required", since checkFlags refuses answers without it.
  return {{"publicKey",
           {{"rp", {{"name", rpName}, {"id", rpID}}},
            {"user",
             {{"name", user.name}, {"displayName", user.name}, {"id", base64Encode(user.handle, Base64::RawUrl)}}},
            {"challenge", base64Encode(challenge, Base64::RawUrl)},
            {"pubKeyCredParams", params},
            {"timeout", timeoutMs},
            {"excludeCredentials", excluded},
            {"authenticatorSelection",
             {{"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "required"}}},
            {"attestation", "none"}}}};
}

nlohmann::json requestOptions(std::string_view rpID, std::span<const std::uint8_t> challenge, std::int64_t timeoutMs) {
  // No allowCredentials list is sent, so the user picks among the passkeys held for this rp id,
  // and the answer's rawID tells which one it was.
  return {{"publicKey",
           {{"challenge", base64Encode(challenge, Base64::RawUrl)},
            {"timeout", timeoutMs},
            {"rpId", rpID},
            {"userVerification", "required"}}}};
}

}  // namespace hp::auth::webauthn
