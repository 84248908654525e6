// The certificate half of the manager: the serving certificate in memory and in the
// settings, the ACME account key, and the issuance step of the loop.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/text.h"
#include "secure/certificate.h"
#include "secure/secure.h"
#include "store/store.h"

namespace hp::secure {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<TimePoint> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail("certificate: unreadable validity");
  const auto days = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return fromUnixSeconds(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

}  // namespace

bool Certificate::validFor(std::string_view name) const {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  for (const auto& n : dnsNames) {
    if (equalFold(n, name)) return true;
    if (n.starts_with("*.")) {
      auto dot = name.find('.');
      if (dot != std::string_view::npos && dot > 0 && equalFold(n.substr(2), name.substr(dot + 1))) return true;
    }
  }
  return false;
}

Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view chainPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto bio = memBio(chainPEM);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return failf("certificate: {}", sslError());
  auto kbio = memBio(keyPEM);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) return failf("certificate key: {}", sslError());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("certificate: the key does not match the certificate");
  }
  auto c = std::make_shared<Certificate>();
  c->chainPEM = std::string(chainPEM);
  c->keyPEM = std::string(keyPEM);
  HP_TRY(c->notBefore, asn1Time(X509_get0_notBefore(leaf.get())));
  HP_TRY(c->notAfter, asn1Time(X509_get0_notAfter(leaf.get())));
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      c->dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  return std::shared_ptr<const Certificate>(std::move(c));
}

Result<void> Manager::installCert(const std::string& chainPEM, const std::string& keyPEM) {
  HP_TRY(auto c, parseCertificate(chainPEM, keyPEM));
  std::lock_guard lk(mu_);
  cert_ = std::move(c);
  return ok();
}

Result<void> Manager::loadCert(const Context& ctx) {
  HP_TRY(auto chain, opts_.Store->Setting(ctx, KeyCert));
  HP_TRY(auto key, readSealed(ctx, KeyCertKey));
  if (!chain || chain->empty() || !key || key->empty()) return ok();
  return installCert(*chain, *key);
}

}  // namespace hp::secure
