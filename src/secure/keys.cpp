// Keys, PEM, certificates and signing requests.

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "secure/acme.h"
#include "secure/openssl_util.h"

namespace hp::secure {
namespace {

// Converts keys, certificates and signing requests between OpenSSL objects and PEM or DER, and
// decides whether a certificate covers a name, fits a key or is due for renewal. PEM input passes
// through pemBlocks, which yields decoded DER, and OpenSSL then parses that; the parsers also
// insist that the DER is used up to its last byte. A chain is taken as leaf first, so code that
// needs one certificate uses the front block. Nothing is kept between calls except OpenSSL's
// per-thread error queue, which is cleared around the calls so that old errors don't mix with new
// ones.
constexpr std::string_view kKeyBlock = "EC PRIVATE KEY";
constexpr std::string_view kCertBlock = "CERTIFICATE";

// `type` is the label between BEGIN and the closing dashes. `der` is the decoded body, which
// pemBlocks never leaves empty.
struct PEMBlock {
  std::string type;
  Bytes der;
};

// One "-----BEGIN type-----" line at `pos` or later; npos when none.
std::size_t findBegin(std::string_view text, std::size_t pos, std::string& type, std::size_t& after) {
  constexpr std::string_view begin = "-----BEGIN ";
  while (true) {
    pos = text.find(begin, pos);
    if (pos == std::string_view::npos) return pos;
    const std::size_t nameStart = pos + begin.size();
    const std::size_t close = text.find("-----", nameStart);
    const std::size_t eol = text.find('\n', nameStart);
    // The label must close on the line it began on. Otherwise the dashes of some later line would
    // be taken for its end and the text between for the type.
    if (close != std::string_view::npos && (eol == std::string_view::npos || close < eol)) {
      type = std::string(text.substr(nameStart, close - nameStart));
      after = close + 5;
      return pos;
    }
    // Moves past the marker just refused, so the search makes progress instead of finding it
    // again.
    pos = nameStart;
  }
}

// The PEM blocks of `text` in order. A block that begins and does not end properly, or whose
// contents are not canonical Base64, is an error (a damaged file is refused, not half-read).
Result<std::vector<PEMBlock>> pemBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  std::size_t pos = 0;
  while (true) {
    std::string type;
    std::size_t after = 0;
    pos = findBegin(text, pos, type, after);
    if (pos == std::string_view::npos) return out;
    // The end line must carry the same label. Whatever stands before it counts as body, so a block
    // closed with another label swallows the lines that follow and fails to decode.
    const std::string end = "-----END " + type + "-----";
    const std::size_t endAt = text.find(end, after);
    if (endAt == std::string_view::npos) return failf("pem: block \"{}\" has no end line", type);
    // Line breaks and blanks are dropped before decoding, so the line length of the input doesn't
    // matter.
    std::string b64;
    for (char ch : text.substr(after, endAt - after))
      if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') b64.push_back(ch);
    auto der = base64Decode(b64);
    if (!der) return fail(der.error().wrap(fmt::format("pem: block \"{}\"", type)));
    if (der->empty()) return failf("pem: block \"{}\" is empty", type);
    out.push_back({std::move(type), std::move(*der)});
    // Searching on from behind the end line means that text between blocks is ignored.
    pos = endAt + end.size();
  }
}

// Breaks the Base64 into lines of 64: 100 bytes of DER give 136 characters, so lines of 64, 64 and
// 8. The last append is cut at the end of the string.
std::string pemEncode(std::string_view type, std::span<const std::uint8_t> der) {
  const std::string b64 = base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  // OpenSSL reports the curve under this name even for a key that generateKey asked for as
  // "P-256".
  return std::string_view(group, len) == "prime256v1";
}

Result<TimePoint> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm takes null to mean the current time and would
  // succeed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail("bad validity time");
  // tm counts years from 1900 and months from 0, so 1 January 2025 arrives as 125 and 0. Doing the
  // sum by hand keeps the local time zone out of it, which mktime would bring in.
  const auto days = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                  static_cast<unsigned>(tm.tm_mday));
  return fromUnixSeconds(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

// Makes names comparable: "PC-1.home.test." becomes "pc-1.home.test". A lone "." becomes empty,
// which validFor treats as no name.
std::string lowerNoDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Letters, digits, hyphens and dots, labels of 1 to 63 characters, at most 253 in all.
bool plausibleDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      // An empty label: a dot at the start or two in a row.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // This also refuses "*", so makeCSR can't ask for a wildcard.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    if (++label > 63) return false;
  }
  // Zero here means that the name ended in a dot.
  return label > 0;
}

}  // namespace

// Takes ownership: the caller must not free `key` afterwards. The handle is freed when the last
// PrivateKey sharing it goes.
PrivateKey PrivateKey::adopt(EVP_PKEY* key) {
  PrivateKey k;
  k.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return k;
}

Result<PrivateKey> generateKey() {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(sslError("generate key"));
  return PrivateKey::adopt(key);
}

Result<std::string> encodeKeyPEM(const PrivateKey& key) {
  if (!key) return fail("encode key: no key");
  ERR_clear_error();
  // For an EC key the type-specific form is SEC 1's ECPrivateKey.
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, and it has to be freed here.
  const int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return fail(sslError("encode key"));
  std::string pem = pemEncode(kKeyBlock, {der, static_cast<std::size_t>(n)});
  // The buffer holds the private key, so it is overwritten before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return pem;
}

// Only the first block is used, and it must be the key. Later blocks are ignored, but they still
// have to decode, since pemBlocks reads the whole text.
Result<PrivateKey> parseKeyPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return fail(blocks.error().wrap("parse key"));
  if (blocks->empty()) return fail("parse key: no PEM block");
  const PEMBlock& b = blocks->front();
  if (b.type != kKeyBlock) return failf("parse key: a \"{}\" block, not \"{}\"", b.type, kKeyBlock);
  ERR_clear_error();
  const unsigned char* p = b.der.data();
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.der.size()));
  if (!raw) return fail(sslError("parse key"));
  PrivateKey key = PrivateKey::adopt(raw);
  // d2i_PrivateKey moves `p` past what it read, so any gap to the end is data that isn't part of
  // the key.
  if (p != b.der.data() + b.der.size()) return fail("parse key: trailing bytes after the key");
  // Other curves, such as P-384, decode just as well and are turned away only here.
  if (!isP256(key.get())) return fail("parse key: not a P-256 key");
  // A damaged private number still decodes; only the public key stored beside it shows it.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    ERR_clear_error();
    return fail("parse key: the private and public halves do not match");
  }
  return key;
}

// Looser than pemBlocks: a begin line with its matching end line is enough, and the body isn't
// decoded. A begin line without an end is skipped, not an error.
bool hasPEMBlock(std::string_view text) {
  std::string type;
  std::size_t after = 0;
  for (std::size_t pos = 0;;) {
    pos = findBegin(text, pos, type, after);
    if (pos == std::string_view::npos) return false;
    if (text.find("-----END " + type + "-----", after) != std::string_view::npos) return true;
    pos = after;
  }
}

std::string encodeChainPEM(const std::vector<Bytes>& derCertificates) {
  std::string out;
  for (const auto& der : derCertificates) out += pemEncode(kCertBlock, der);
  return out;
}

// Blocks of other types are passed over, so a key in the same text does no harm. One bad
// certificate fails the whole chain.
Result<std::vector<Bytes>> splitChainPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return fail(blocks.error().wrap("certificate chain"));
  std::vector<Bytes> out;
  for (auto& b : *blocks) {
    if (b.type != kCertBlock) continue;
    const unsigned char* p = b.der.data();
    // Parsed only to prove that it is a certificate; the caller gets the original bytes.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    ERR_clear_error();
    if (!x || p != b.der.data() + b.der.size())
      return failf("certificate chain: block {} is not a certificate", out.size() + 1);
    out.push_back(std::move(b.der));
  }
  if (out.empty()) return fail("certificate chain: no certificate");
  return out;
}

bool Leaf::validFor(std::string_view name) const {
  const std::string want = lowerNoDot(name);
  if (want.empty()) return false;
  for (const auto& entry : dnsNames) {
    const std::string have = lowerNoDot(entry);
    if (have.empty()) continue;
    if (have == want) return true;
    if (have.starts_with("*.")) {
      // A wildcard stands for exactly one label. With "*.home.test", the name "pc-1.home.test" has
      // its first dot at 4 and leaves "home.test", a match; "a.pc-1.home.test" leaves
      // "pc-1.home.test", which is none.
      const auto dot = want.find('.');
      if (dot != std::string::npos && dot > 0 && std::string_view(want).substr(dot + 1) == have.substr(2))
        return true;
    }
  }
  return false;
}

Result<Leaf> parseLeafDER(std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return fail(sslError("parse certificate"));
  if (p != der.data() + der.size()) return fail("parse certificate: trailing bytes");
  Leaf leaf;
  auto nb = asn1Time(X509_get0_notBefore(x.get()));
  auto na = asn1Time(X509_get0_notAfter(x.get()));
  if (!nb || !na) return fail("parse certificate: bad validity");
  leaf.notBefore = *nb;
  leaf.notAfter = *na;
  int crit = 0;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr));
  // Null when the extension is absent or can't be decoded. The leaf then has no names and validFor
  // refuses every one; the subject's common name is not consulted.
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      // The length comes from the ASN.1 string, not from a terminator, so an embedded zero byte
      // stays visible to the check below.
      std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
      if (v.find('\0') != std::string_view::npos) continue;  // never a name we could match
      leaf.dnsNames.emplace_back(v);
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  return leaf;
}

Result<Leaf> parseLeafPEM(std::string_view chainPEM) {
  HP_TRY(auto ders, splitChainPEM(chainPEM));
  // front() exists, because splitChainPEM fails rather than return an empty list.
  return parseLeafDER(ders.front());
}

Result<Leaf> checkCertKey(std::string_view chainPEM, std::string_view keyPEM) {
  HP_TRY(auto ders, splitChainPEM(chainPEM));
  HP_TRY(auto leaf, parseLeafDER(ders.front()));
  HP_TRY(auto key, parseKeyPEM(keyPEM));
  // Parsed a second time because the comparison needs the certificate's public key, and
  // parseLeafDER has already released its own X509.
  const unsigned char* p = ders.front().data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(ders.front().size())));
  ERR_clear_error();
  // This compares public keys only. It proves something about the private half because parseKeyPEM
  // has already checked that both halves belong together.
  if (!x || X509_check_private_key(x.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("the key does not match the certificate");
  }
  return leaf;
}

bool needsRenewal(const std::optional<Leaf>& cert, TimePoint now) {
  if (!cert) return true;
  const auto lifetime = cert->notAfter - cert->notBefore;
  // A third of the lifetime, but at least a day. A 90-day certificate is due after day 60; for a
  // 2-day one a third is 16 hours, so the day applies and it is due after day 1.
  const auto margin = std::max<TimePoint::duration>(lifetime / 3, std::chrono::hours(24));
  return now > cert->notAfter - margin;
}

// The name goes only into the subject alternative name extension; the subject stays empty.
Result<Bytes> makeCSR(const PrivateKey& key, std::string_view name) {
  if (!key) return fail("certificate request: no key");
  if (!plausibleDNSName(name)) return failf("certificate request: \"{}\" is not a DNS name", name);
  ERR_clear_error();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1)
    return fail(sslError("certificate request"));

  // The name goes in as data, never through OpenSSL's configuration-string parser.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(GENERAL_NAMES_new(), GENERAL_NAMES_free);
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !g || !ia5 || ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    // Nothing owns these two yet. Both free functions accept null, so it doesn't matter which step
    // failed.
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(ia5);
    return fail(sslError("certificate request"));
  }
  // From here `g` owns `ia5`, and after the push `names` owns `g`. Each error path frees only what
  // has no owner yet.
  GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
    GENERAL_NAME_free(g);
    return fail(sslError("certificate request"));
  }
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!ext) return fail(sslError("certificate request"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (!exts || sk_X509_EXTENSION_push(exts, ext) <= 0) {
    X509_EXTENSION_free(ext);
    sk_X509_EXTENSION_free(exts);
    return fail(sslError("certificate request"));
  }
  // The request takes an encoded copy, so the stack and its extension are freed whether or not
  // this worked.
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return fail(sslError("certificate request"));
  // Signing comes last because the signature covers the key and the extensions set above. Success
  // returns the signature's size, not 1.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("certificate request: sign"));

  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return fail(sslError("certificate request"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace hp::secure
