/*
 * Runs the passive side of a DTLS association without a socket: receive() writes each datagram
 * into a memory BIO that OpenSSL reads, and OpenSSL's output leaves at once through a custom write
 * BIO that calls the send function. One identity holds the key, certificate and SSL_CTX, and
 * associations share it. OpenSSL's callbacks find their association through pointers stored in the
 * SSL object and in the write BIO. drive() moves the state to Connected once verifyPeer has
 * matched the certificate and the SRTP keys are exported. Failed and Closed are final states.
 */
#include "stream/transport/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace hp::stream::transport {
namespace {

// WebRTC's cipher suites for ECDSA certificates, strongest first.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
// Our preference decides: AES-GCM protects and authenticates in one pass.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Both ends derive the SRTP keys from this exact label, so a changed character gives each side
// different keys.
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";

// Reports the oldest queued OpenSSL error and drops the rest, so a later failure can't pick them
// up. With an empty queue the result is just `what`.
std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Matches lower-case names only, so the caller must lower them first, as Fingerprint::parse does.
// A null result means the algorithm is unsupported.
const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

// An unknown algorithm, a null certificate and a failed hash all give nullopt, which verifyPeer
// counts as a mismatch.
std::optional<std::vector<std::uint8_t>> certDigest(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digestFor(algorithm);
  if (!md || !cert) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(buf, buf + len);
}

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

}  // namespace

// ---- fingerprint ----

Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  // The text must start with the algorithm itself: a whole "a=fingerprint:sha-256 AB" line would
  // yield an algorithm name that digestFor() rejects.
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return failf("dtls: fingerprint without algorithm: {}", text);
  Fingerprint f;
  // std::tolower is undefined for negative values, hence the cast to unsigned char before the
  // call.
  for (char c : text.substr(0, sp)) f.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const EVP_MD* md = digestFor(f.algorithm);
  if (!md) return failf("dtls: fingerprint algorithm not supported: {}", f.algorithm);
  std::string_view hex = text.substr(sp + 1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.remove_suffix(1);
  // Each round takes the text before the next colon: "AB:CD" gives 0xAB, then 0xCD, and the
  // missing colon ends the loop.
  while (!hex.empty()) {
    auto colon = hex.find(':');
    auto part = hex.substr(0, colon);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    // from_chars alone would accept a single digit and stops quietly at the first non-hex
    // character. The size check rejects "4", and the end pointer rejects "4G".
    if (part.size() != 2 || ec != std::errc() || p != part.data() + 2) return failf("dtls: bad fingerprint: {}", text);
    f.digest.push_back(static_cast<std::uint8_t>(v));
    if (colon == std::string_view::npos) break;
    hex.remove_prefix(colon + 1);
    // Without this check "AB:" would end the loop as if the trailing colon weren't there.
    if (hex.empty()) return failf("dtls: bad fingerprint: {}", text);
  }
  // Also catches an empty digest. SHA-1 needs 20 bytes and SHA-256 needs 32.
  if (f.digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
    return failf("dtls: fingerprint of the wrong length: {}", text);
  return f;
}

// Writes two upper-case digits per byte, so bytes AB and 05 become "AB:05". parse() turns the
// result of a valid fingerprint back into an equal one.
std::string Fingerprint::toString() const {
  std::string s = algorithm + " ";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) s += ':';
    s += fmt::format("{:02X}", digest[i]);
  }
  return s;
}

// ---- identity ----

struct DtlsIdentity::State {
  // Members are destroyed in reverse order, the context first. It holds its own references to the
  // key and certificate.
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

DtlsIdentity::DtlsIdentity(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defined here because unique_ptr can delete State only where the type is complete.
DtlsIdentity::~DtlsIdentity() = default;

namespace {

// The transport behind an SSL object, for the callbacks.
DtlsTransport::Impl* implOf(SSL* ssl);

// Declared ahead because generate() installs it, while its body needs the complete Impl further
// down.
int verifyPeer(int, X509_STORE_CTX* store);

}  // namespace

// Builds the key, then the certificate, then the context that uses both. An early return frees
// whatever was made so far through State.
Result<std::shared_ptr<DtlsIdentity>> DtlsIdentity::generate() {
  // Errors left on this thread by earlier calls would otherwise be reported as the cause of a
  // failure here.
  ERR_clear_error();
  auto st = std::make_unique<State>();
  st->key.reset(EVP_EC_gen("P-256"));
  if (!st->key) return fail(sslError("dtls: make key"));
  st->cert.reset(X509_new());
  X509* x = st->cert.get();
  if (!x) return fail(sslError("dtls: make certificate"));
  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("dtls: random serial"));
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the serial number the certificate already owns, so there is no new object to free.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  // Version 2 means X.509 v3, as the field counts from zero. Validity starts a day back to
  // tolerate a peer whose clock runs behind. Signing comes last because the signature covers the
  // fields set before it, and X509_sign returns the signature's size, hence the test for more than
  // zero.
  ok = ok && X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) &&
       X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hearthplay"), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, st->key.get()) == 1 &&
       X509_sign(x, st->key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(sslError("dtls: make certificate"));

  st->ctx.reset(SSL_CTX_new(DTLS_server_method()));
  SSL_CTX* ctx = st->ctx.get();
  if (!ctx) return fail(sslError("dtls: context"));
  // DTLS 1.2 only: 1.0 has no AEAD suites, and browsers stopped offering it.
  ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
       SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 && SSL_CTX_set_cipher_list(ctx, kCiphers) == 1 &&
       SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, st->key.get()) == 1 &&
       SSL_CTX_check_private_key(ctx) == 1 &&
       SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0;  // 0 is success here
  if (!ok) return fail(sslError("dtls: context"));
  // SSL_VERIFY_PEER makes the server ask for a certificate. The second flag ends the handshake
  // when the client sends none, a case in which verifyPeer would not be called.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  // ICE has already checked the browser's address: no cookie round trip.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // A resumed session would skip the certificate exchange, leave peerChecked false and be refused
  // by drive(). With neither cache nor tickets, handshakes run in full.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  // Taken after signing, since the digest covers the whole encoded certificate, signature
  // included.
  auto digest = certDigest(x, "sha-256");
  if (!digest) return fail(sslError("dtls: certificate digest"));
  // The constructor is private, which rules out std::make_shared.
  auto id = std::shared_ptr<DtlsIdentity>(new DtlsIdentity(std::move(st)));
  id->fingerprint_ = Fingerprint{"sha-256", std::move(*digest)};
  return id;
}

// ---- transport ----

struct DtlsTransport::Impl {
  std::shared_ptr<const DtlsIdentity> identity;
  Fingerprint remote;
  SendFn sendFn;
  SSL* ssl = nullptr;
  bool peerChecked = false;  // the client's certificate matched the offer
  // Set by verifyPeer so that drive() can tell a wrong digest from other handshake failures.
  bool mismatch = false;
  // Shared by receive() and close(), so whichever comes first sends the close_notify and the other
  // doesn't repeat it.
  bool sentClose = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
};

namespace {

// Registers one slot for the whole process on first use; the static keeps later calls from taking
// new ones.
int appDataIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

DtlsTransport::Impl* implOf(SSL* ssl) { return static_cast<DtlsTransport::Impl*>(SSL_get_ex_data(ssl, appDataIndex())); }

// The browser's certificate is self-signed; it is trusted when, and only when, its digest is
// the one the offer named.
int verifyPeer(int, X509_STORE_CTX* store) {
  // OpenSSL keeps the SSL object in the store context. Without it there is no fingerprint to
  // compare with, so the certificate is refused.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  DtlsTransport::Impl* impl = ssl ? implOf(ssl) : nullptr;
  if (!impl) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // the leaf decides
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  auto digest = certDigest(cert, impl->remote.algorithm);
  // The order matters: a missing digest is never dereferenced, and equal sizes are needed because
  // CRYPTO_memcmp reads the same length from both sides.
  bool match = digest && digest->size() == impl->remote.digest.size() &&
               CRYPTO_memcmp(digest->data(), impl->remote.digest.data(), digest->size()) == 0;
  if (!match) {
    impl->mismatch = true;
    return 0;
  }
  impl->peerChecked = true;
  // Clears the complaint about a self-signed certificate, so the verification result agrees with
  // the acceptance.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Each write of the DTLS layer is one record or one flight fragment: one datagram.
int bioWrite(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  if (len <= 0) return 0;
  if (impl && impl->sendFn) impl->sendFn({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  // Reports full success whatever became of the datagram. A lost handshake flight is repeated by
  // the retransmission timer.
  return len;
}

// Flushing must succeed or the handshake treats its flight as unfinished. Nothing is ever pending,
// because bioWrite passes data on immediately.
long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return DtlsTransport::Mtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

// OpenSSL refuses to write to a BIO that isn't marked as initialised.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagramMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hearthplay dtls datagram");
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    return meth;
  }();
  return m;
}

// Retransmission: a quick first repeat for a LAN, doubling up to a few seconds.
unsigned int retransmitTimer(SSL*, unsigned int previousUs) {
  // Zero asks for the first interval. The sequence is 250 ms, 500 ms, 1 s, 2 s, 4 s, and then
  // stays at 4 s.
  if (previousUs == 0) return 250'000;
  return std::min(previousUs * 2, 4'000'000u);
}

}  // namespace

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

// Sets up the association without sending anything; output starts once receive() has been given
// the browser's first message.
Result<std::unique_ptr<DtlsTransport>> DtlsTransport::server(std::shared_ptr<const DtlsIdentity> identity,
                                                             Fingerprint remote, SendFn send) {
  if (!identity) return fail(Error("dtls: no identity"));
  // Such a fingerprint could match no certificate, so fail here rather than partway through a
  // handshake.
  if (!digestFor(remote.algorithm) || remote.digest.empty()) return fail(Error("dtls: no usable remote fingerprint"));
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->identity = std::move(identity);
  impl->remote = std::move(remote);
  impl->sendFn = std::move(send);
  impl->ssl = SSL_new(impl->identity->state().ctx.get());
  if (!impl->ssl) return fail(sslError("dtls: new association"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(datagramMethod());
  if (!rbio || !wbio) {
    // The SSL object doesn't own the BIOs yet, so they are freed by hand. BIO_free accepts null.
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(sslError("dtls: buffers"));
  }
  BIO_set_mem_eof_return(rbio, -1);  // empty means "wait for more", not end of stream
  // A raw pointer is enough here and in the SSL object: moving the unique_ptr later leaves Impl at
  // the same address, and Impl frees the SSL in its destructor.
  BIO_set_data(wbio, impl.get());
  SSL_set_bio(impl->ssl, rbio, wbio);
  SSL_set_ex_data(impl->ssl, appDataIndex(), impl.get());
  SSL_set_mtu(impl->ssl, Mtu);
  DTLS_set_timer_cb(impl->ssl, retransmitTimer);
  SSL_set_accept_state(impl->ssl);
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

// The first failure is kept, and a closed transport doesn't become a failed one.
void DtlsTransport::failWith(Error e) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  failure_ = std::move(e);
}

// A datagram that completes the handshake falls through to the read loop, so application data
// arriving behind the last handshake record is still delivered.
void DtlsTransport::receive(std::span<const std::uint8_t> datagram,
                            const std::function<void(std::span<const std::uint8_t>)>& onData) {
  if (state_ == State::Failed || state_ == State::Closed || datagram.empty()) return;
  BIO_write(SSL_get_rbio(impl_->ssl), datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == State::Handshaking) drive();
  if (state_ != State::Connected) {
    // Whatever did not belong to the handshake is of no use now.
    BIO_reset(SSL_get_rbio(impl_->ssl));
    return;
  }
  // 16384 bytes is the largest plaintext a DTLS record may hold, so one read takes a whole record.
  std::uint8_t buf[16384];
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; a stale entry would turn "want read"
    // into a failure.
    ERR_clear_error();
    int n = SSL_read(impl_->ssl, buf, sizeof buf);
    if (n > 0) {
      // The span points into the local buffer and is valid only during the call.
      if (onData) onData({buf, static_cast<std::size_t>(n)});
      continue;
    }
    int err = SSL_get_error(impl_->ssl, n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The browser said close_notify: answer in kind and stop.
      if (!std::exchange(impl_->sentClose, true)) SSL_shutdown(impl_->ssl);
      state_ = State::Closed;
      break;
    }
    failWith(Error(sslError("dtls: read")));
    break;
  }
  // A memory BIO keeps no datagram boundaries, so leftovers would run into the next datagram.
  BIO_reset(SSL_get_rbio(impl_->ssl));
}

// Takes the handshake as far as the received data allows. The state stays Handshaking until it
// finishes or fails.
void DtlsTransport::drive() {
  ERR_clear_error();
  int r = SSL_do_handshake(impl_->ssl);
  if (r == 1) {
    // A finished handshake isn't enough: peerChecked is set only after the digest matched.
    if (!impl_->peerChecked || !SSL_get0_peer_certificate(impl_->ssl)) {
      failWith(ErrFingerprintMismatch.withSuffix("no certificate"));
      return;
    }
    const SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(impl_->ssl);
    std::size_t keyLen = 16, saltLen = 0;
    SrtpKeys keys;
    if (prof && prof->id == SRTP_AEAD_AES_128_GCM) {
      keys.profile = SrtpProfile::AeadAes128Gcm;
      saltLen = 12;
    } else if (prof && prof->id == SRTP_AES128_CM_SHA1_80) {
      keys.profile = SrtpProfile::Aes128CmSha1_80;
      saltLen = 14;
    } else {
      failWith(Error("dtls: the browser offered no SRTP protection we support"));
      return;
    }
    // RFC 5764 4.2: client key, server key, client salt, server salt.
    std::vector<std::uint8_t> m(2 * (keyLen + saltLen));
    // With GCM this exports 2 * (16 + 12) = 56 bytes: client key at 0, server key at 16, client
    // salt at 32, server salt at 44. With the 14-byte salt it is 60 bytes, and the server salt
    // starts at 46.
    if (SSL_export_keying_material(impl_->ssl, m.data(), m.size(), kExporterLabel, std::strlen(kExporterLabel),
                                   nullptr, 0, 0) != 1) {
      failWith(Error(sslError("dtls: export keys")));
      return;
    }
    auto part = [&](std::size_t at, std::size_t n) { return std::vector<std::uint8_t>(m.begin() + at, m.begin() + at + n); };
    // We are the server, so the client's half is the remote one.
    keys.remoteKeySalt = part(0, keyLen);
    keys.localKeySalt = part(keyLen, keyLen);
    auto rs = part(2 * keyLen, saltLen), ls = part(2 * keyLen + saltLen, saltLen);
    keys.remoteKeySalt.insert(keys.remoteKeySalt.end(), rs.begin(), rs.end());
    keys.localKeySalt.insert(keys.localKeySalt.end(), ls.begin(), ls.end());
    // OPENSSL_cleanse, unlike a plain memset, isn't optimised away just before the buffer is
    // freed.
    OPENSSL_cleanse(m.data(), m.size());
    // Stored before the state changes, so Connected implies that the keys are present.
    keys_ = std::move(keys);
    state_ = State::Connected;
    return;
  }
  int err = SSL_get_error(impl_->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  // OpenSSL's queue holds only a general verification error here, so the specific one replaces it.
  if (impl_->mismatch) {
    ERR_clear_error();
    failWith(ErrFingerprintMismatch);
    return;
  }
  failWith(Error(sslError("dtls: handshake")));
}

Result<void> DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (state_ != State::Connected) return fail(Error("dtls: not connected"));
  ERR_clear_error();
  int n = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
  // One call makes one record and doesn't split data, so anything but the full length is a
  // failure.
  if (n != static_cast<int>(data.size())) return fail(sslError("dtls: write"));
  return ok();
}

// Empty when no flight is waiting. The conversion drops the part below a millisecond: 1 s and
// 250,900 µs give 1250 ms.
std::optional<std::chrono::milliseconds> DtlsTransport::timeout() const {
  if (state_ != State::Handshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsTransport::handleTimeout() {
  if (state_ != State::Handshaking) return;
  ERR_clear_error();
  // A call before the timer expires returns 0 and changes nothing; only a negative result, such as
  // too many repeats, fails the association.
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) failWith(Error(sslError("dtls: retransmit")));
}

void DtlsTransport::close() {
  // During the handshake there is no session to end, so the state changes without a message. A
  // failed transport stays Failed and keeps its error.
  if (state_ == State::Connected && !std::exchange(impl_->sentClose, true)) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
  }
  if (state_ != State::Failed) state_ = State::Closed;
}

std::string_view dtlsStateName(DtlsTransport::State s) {
  switch (s) {
    case DtlsTransport::State::Handshaking: return "handshaking";
    case DtlsTransport::State::Connected: return "connected";
    case DtlsTransport::State::Failed: return "failed";
    case DtlsTransport::State::Closed: return "closed";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

}  // namespace hp::stream::transport
