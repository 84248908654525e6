/*
 * Loads PEM certificates and hands them to OpenSSL during handshakes. loadCertificate parses a
 * chain and its key into one shared object that is immutable to its users. newServerContext
 * installs certCallback, which asks the caller's function for such an object in each handshake and
 * attaches it to that connection alone.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "server/tls_context.h"

namespace hp::server {

class TlsCertificate {
 public:
  TlsCertificate() = default;
  ~TlsCertificate() {
    if (leaf) X509_free(leaf);
    // The stack owns its certificates, so they are freed together with it.
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
  }
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // intermediates
  EVP_PKEY* key = nullptr;
};

namespace {

// Takes the oldest queued error and drops the rest, so that a later failure does not report a
// stale one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the text in place, so the text must outlive it.
BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Returning 1 lets the handshake go on; 0 ends it.
int certCallback(SSL* ssl, void* arg) {
  const auto* f = static_cast<const CertificateFunc*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  Result<std::shared_ptr<const TlsCertificate>> cert = fail("no certificate");
  // An exception must not unwind through OpenSSL's C frames.
  try {
    cert = (*f)(name ? std::string(name) : std::string());
  } catch (...) {
    return 0;
  }
  if (!cert || !*cert) return 0;
  const TlsCertificate& c = **cert;
  // OpenSSL takes its own references to the certificate, key and chain, so the connection keeps
  // them after the shared pointer is released here.
  if (SSL_use_certificate(ssl, c.leaf) != 1 || SSL_use_PrivateKey(ssl, c.key) != 1) return 0;
  if (c.chain && SSL_set1_chain(ssl, c.chain) != 1) return 0;
  return 1;
}

}  // namespace

Result<std::shared_ptr<const TlsCertificate>> loadCertificate(std::string_view chainPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto c = std::make_shared<TlsCertificate>();
  auto bio = memBio(chainPEM);
  // Each read continues where the previous one stopped: the first certificate becomes the leaf and
  // the loop below collects the others. An early return frees what was loaded through the
  // destructor of c.
  c->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!c->leaf) return failf("tls: certificate: {}", opensslError());
  c->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(c->chain, extra);
  ERR_clear_error();  // the loop ends on a "no start line" error
  auto kbio = memBio(keyPEM);
  c->key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (!c->key) return failf("tls: private key: {}", opensslError());
  if (X509_check_private_key(c->leaf, c->key) != 1) return fail("tls: the key does not match the certificate");
  return std::shared_ptr<const TlsCertificate>(std::move(c));
}

namespace detail {

Result<SSL_CTX*> newServerContext(const CertificateFunc* certificate) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return failf("tls: context: {}", opensslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // The const_cast only fits OpenSSL's void* parameter; certCallback restores the const. The
  // context keeps this pointer, not a copy of the function.
  SSL_CTX_set_cert_cb(ctx, &certCallback, const_cast<CertificateFunc*>(certificate));
  return ctx;
}

}  // namespace detail
}  // namespace hp::server
