/*
 * Runs the server transport against a client built directly on OpenSSL, passing datagrams in
 * memory instead of through sockets. Pair joins the two: what the server sends collects in
 * toClient and is fed to the client, and what the client writes goes to receive(). The tests cover
 * key agreement and data, refused certificates, a lost flight, closing from either end, and
 * fingerprint parsing. The only real waiting is for the retransmission timer.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <thread>

#include "stream/transport/dtls.h"

namespace hp::stream::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A browser's side of the association, written straight on OpenSSL: its own self-signed
// ECDSA certificate, the server's checked against the answer's fingerprint.
class Client {
 public:
  // Sends nothing until step() is called. Without a certificate, key_ and cert_ stay null and the
  // client answers the server's request with an empty list.
  explicit Client(const char* srtpProfiles, bool withCertificate = true) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx_, srtpProfiles), 0);
    if (withCertificate) {
      key_ = EVP_EC_gen("P-256");
      cert_ = X509_new();
      ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
      // Valid for an hour either side of now. The serial and name carry no weight, as the server
      // judges the certificate by its digest.
      X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("browser"), -1, -1, 0);
      X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
      X509_set_pubkey(cert_, key_);
      X509_sign(cert_, key_, EVP_sha256());
      SSL_CTX_use_certificate(ctx_, cert_);
      SSL_CTX_use_PrivateKey(ctx_, key_);
    }
    // Accepts whatever the server presents; the key agreement test compares serverDigest() with
    // the announced fingerprint instead.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty buffer then means "try again", so step() can be repeated after more data has been
    // fed.
    BIO_set_mem_eof_return(rbio_, -1);
    // The SSL object owns both BIOs from here on, which is why the destructor doesn't free them.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  // The OpenSSL free functions accept null, which covers a client made without a certificate.
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  // Needs a client that has a certificate. Names other than "sha-1" are hashed with SHA-256 but
  // keep the label they were given.
  Fingerprint fingerprint(const char* alg = "sha-256") const {
    const EVP_MD* md = std::string_view(alg) == "sha-1" ? EVP_sha1() : EVP_sha256();
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(cert_, md, buf, &n);
    return {alg, Bytes(buf, buf + n)};
  }
  // The server certificate's digest as the client saw it.
  Bytes serverDigest() const {
    X509* c = SSL_get0_peer_certificate(ssl_);
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // Without a server certificate n stays 0 and the result is empty.
    if (c) X509_digest(c, EVP_sha256(), buf, &n);
    return Bytes(buf, buf + n);
  }

  void feed(const Bytes& datagram) { BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size())); }
  // False covers both a handshake waiting for data and one that failed.
  bool step() { return SSL_do_handshake(ssl_) == 1; }
  // What the client wrote since the last call, as one datagram (or none).
  Bytes drain() {
    // The memory BIO joins separate writes, so a whole flight comes out as one datagram holding
    // several records.
    Bytes out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  Bytes exported(std::size_t n) {
    Bytes m(n);
    // Must equal the server's label, or the two exports differ even after a good handshake.
    const char* label = "EXTRACTOR-dtls_srtp";
    EXPECT_EQ(SSL_export_keying_material(ssl_, m.data(), n, label, std::strlen(label), nullptr, 0, 0), 1);
    return m;
  }
  int profile() const {
    auto* p = SSL_get_selected_srtp_profile(ssl_);
    return p ? static_cast<int>(p->id) : 0;
  }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// The send callback captures `this`, so a Pair must not be moved or copied once make() has run.
struct Pair {
  std::shared_ptr<DtlsIdentity> identity;
  std::unique_ptr<DtlsTransport> server;
  std::vector<Bytes> toClient;  // every datagram the server sent, in order
  // Index of the first datagram not yet fed to the client. Entries stay in toClient so that tests
  // can count them or look at the last one.
  std::size_t delivered = 0;
  std::vector<Bytes> received;  // application data that reached the server
  // Simulates loss: while set, the server's datagrams are discarded without being recorded.
  bool dropServer = false;

  // A failed ASSERT leaves only this function, not the test that called it.
  void make(Fingerprint expected) {
    auto id = DtlsIdentity::generate();
    ASSERT_TRUE(id) << id.error().message();
    identity = *id;
    auto s = DtlsTransport::server(identity, std::move(expected), [this](std::span<const std::uint8_t> d) {
      if (!dropServer) toClient.emplace_back(d.begin(), d.end());
    });
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  void toServer(const Bytes& d) {
    server->receive(d, [this](std::span<const std::uint8_t> x) { received.emplace_back(x.begin(), x.end()); });
  }
  // Runs the handshake until both sides rest; true when the client finished.
  bool handshake(Client& c) {
    bool done = false;
    // Normally round one sends the client's hello, round two its certificate and finish, and round
    // three sends nothing, which ends the loop. The limit stops a handshake that never settles.
    for (int round = 0; round < 10; ++round) {
      for (; delivered < toClient.size(); ++delivered) c.feed(toClient[delivered]);
      done = c.step();
      Bytes out = c.drain();
      if (out.empty()) break;
      toServer(out);
    }
    // Hands over anything the server sent in the last round, then gives the client one more chance
    // to finish.
    for (; delivered < toClient.size(); ++delivered) c.feed(toClient[delivered]);
    return done || c.step();
  }
};

TEST(Dtls, HandshakeAgreesOnKeysAndCarriesData) {
  struct Case {
    const char* clientProfiles;
    SrtpProfile want;
    std::size_t saltLen;
  } cases[] = {
      // Our preference wins over the order the browser lists them in.
      {"SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", SrtpProfile::AeadAes128Gcm, 12},
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientProfiles);
    Client client(c.clientProfiles);
    Pair p;
    p.make(client.fingerprint());
    ASSERT_TRUE(p.handshake(client));
    ASSERT_EQ(p.server->state(), DtlsTransport::State::Connected) << p.server->failure().message();
    // The client saw the certificate the answer names.
    EXPECT_EQ(client.serverDigest(), p.identity->fingerprint().digest);
    for (const auto& d : p.toClient) EXPECT_LE(d.size(), std::size_t(DtlsTransport::Mtu));

    const auto& keys = p.server->srtpKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->profile, c.want);
    // The enum uses the registered profile numbers, so it compares directly with OpenSSL's id.
    EXPECT_EQ(client.profile(), static_cast<int>(c.want));
    // Client key, server key, client salt, server salt.
    Bytes m = client.exported(2 * (16 + c.saltLen));
    // With a 12-byte salt the client's half is bytes 0-15 and 32-43, and the server's is 16-31 and
    // 44-55.
    Bytes clientSide(m.begin(), m.begin() + 16), serverSide(m.begin() + 16, m.begin() + 32);
    clientSide.insert(clientSide.end(), m.begin() + 32, m.begin() + 32 + c.saltLen);
    serverSide.insert(serverSide.end(), m.begin() + 32 + c.saltLen, m.end());
    // The server sees the client's half as the remote one, so swapped directions would fail here.
    EXPECT_EQ(keys->remoteKeySalt, clientSide);
    EXPECT_EQ(keys->localKeySalt, serverSide);

    // Application data both ways.
    const char hello[] = "sctp packet";
    // sizeof includes the terminating zero, so 12 bytes are sent and 12 are expected back.
    ASSERT_GT(SSL_write(client.ssl(), hello, sizeof hello), 0);
    p.toServer(client.drain());
    ASSERT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.received[0], Bytes(hello, hello + sizeof hello));
    const Bytes reply{1, 2, 3, 4, 5};
    ASSERT_TRUE(p.server->send(reply));
    // Sending is synchronous, so the reply is already the last datagram recorded.
    client.feed(p.toClient.back());
    std::uint8_t buf[64];
    ASSERT_EQ(SSL_read(client.ssl(), buf, sizeof buf), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), reply);
  }
}

TEST(Dtls, ACertificateOtherThanTheOfferedOneIsRefused) {
  // A valid certificate that the connecting client doesn't present.
  Client other("SRTP_AEAD_AES_128_GCM");
  struct Case {
    const char* what;
    std::function<Fingerprint(const Client&)> expected;
  } cases[] = {
      {"another certificate's digest", [&](const Client&) { return other.fingerprint(); }},
      {"its own sha-1 digest with one bit changed",
       [](const Client& c) {
         Fingerprint f = c.fingerprint("sha-1");
         // Byte 19 is the last of a SHA-1 digest, so a comparison that stops early would let this
         // through.
         f.digest[19] ^= 1;
         return f;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client("SRTP_AEAD_AES_128_GCM");
    Pair p;
    p.make(c.expected(client));
    EXPECT_FALSE(p.handshake(client));
    EXPECT_EQ(p.server->state(), DtlsTransport::State::Failed);
    // Checks for the mismatch itself, not just some handshake failure.
    EXPECT_TRUE(is(p.server->failure(), ErrFingerprintMismatch)) << p.server->failure().message();
    EXPECT_FALSE(p.server->srtpKeys());
    // Nothing of ours goes out on a refused association.
    const std::size_t sent = p.toClient.size();
    EXPECT_FALSE(p.server->send(Bytes{1}));
    EXPECT_EQ(p.toClient.size(), sent);
  }
  // The same client with its true digest, sha-1 or sha-256, is let in.
  for (const char* alg : {"sha-1", "sha-256"}) {
    // The accepted counterpart shows that the refusals above come from the digest and not from the
    // setup.
    Client client("SRTP_AEAD_AES_128_GCM");
    Pair p;
    p.make(client.fingerprint(alg));
    EXPECT_TRUE(p.handshake(client)) << alg;
  }
}

TEST(Dtls, AClientWithoutCertificateIsRefused) {
  Client client("SRTP_AEAD_AES_128_GCM", false);
  // Supplies a well-formed fingerprint, since the client under test has no certificate to hash.
  Client other("SRTP_AEAD_AES_128_GCM");
  Pair p;
  p.make(other.fingerprint());
  EXPECT_FALSE(p.handshake(client));
  // The mismatch error isn't expected here: with no certificate to check, verifyPeer doesn't run.
  EXPECT_EQ(p.server->state(), DtlsTransport::State::Failed);
  EXPECT_FALSE(p.server->srtpKeys());
}

TEST(Dtls, ALostFlightIsSentAgain) {
  Client client("SRTP_AEAD_AES_128_GCM");
  Pair p;
  p.make(client.fingerprint());
  // Produces the client's first message, which is then passed on by hand.
  client.step();
  p.dropServer = true;
  p.toServer(client.drain());  // the server's answer is lost
  p.dropServer = false;
  ASSERT_TRUE(p.toClient.empty());
  // The server believes its flight was sent, so the timer must be running.
  auto t = p.server->timeout();
  ASSERT_TRUE(t);
  // Wait for the timer rather than assert its length.
  while (p.server->timeout() && *p.server->timeout() > std::chrono::milliseconds(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The repeat comes from the server alone; the client has sent nothing new.
  p.server->handleTimeout();
  ASSERT_FALSE(p.toClient.empty());
  // The repeated flight is still undelivered, so the handshake resumes by feeding it to the
  // client.
  ASSERT_TRUE(p.handshake(client));
  EXPECT_EQ(p.server->state(), DtlsTransport::State::Connected);
  EXPECT_FALSE(p.server->timeout());
}

TEST(Dtls, CloseNotifyBothWays) {
  {
    Client client("SRTP_AEAD_AES_128_GCM");
    Pair p;
    p.make(client.fingerprint());
    ASSERT_TRUE(p.handshake(client));
    p.server->close();
    EXPECT_EQ(p.server->state(), DtlsTransport::State::Closed);
    // close() wrote the close_notify last, so only that datagram matters here.
    client.feed(p.toClient.back());
    std::uint8_t buf[16];
    // A return of 0 with SSL_ERROR_ZERO_RETURN is OpenSSL's sign of an orderly close rather than a
    // broken connection.
    EXPECT_EQ(SSL_read(client.ssl(), buf, sizeof buf), 0);
    EXPECT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_ZERO_RETURN);
    EXPECT_FALSE(p.server->send(Bytes{1}));
  }
  {
    Client client("SRTP_AEAD_AES_128_GCM");
    Pair p;
    p.make(client.fingerprint());
    ASSERT_TRUE(p.handshake(client));
    SSL_shutdown(client.ssl());
    // Counted before delivery, so that exactly one more datagram can be expected afterwards.
    const std::size_t before = p.toClient.size();
    p.toServer(client.drain());
    EXPECT_EQ(p.server->state(), DtlsTransport::State::Closed);
    EXPECT_EQ(p.toClient.size(), before + 1);  // our close_notify in answer
  }
}

TEST(Dtls, FingerprintsReadFromSdp) {
  const std::string d32 =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  auto f = Fingerprint::parse("sha-256 " + d32);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->algorithm, "sha-256");
  EXPECT_EQ(f->digest.size(), 32u);
  EXPECT_EQ(f->digest[0], 0xAB);
  EXPECT_EQ(f->toString(), "sha-256 " + d32);
  // An upper-case algorithm, lower-case digits and a trailing carriage return must all give the
  // same value as the plain form.
  auto lower = Fingerprint::parse("SHA-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:"
                                  "ab:cd:ef:01:23:45:67:89\r");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *f);
  // In order: no digest, an unsupported algorithm, 16 bytes instead of 32 (47 characters are 16
  // pairs), a trailing colon, 33 bytes, a non-hex digit, a lone digit as in "AB:D:EF", and 32
  // bytes where SHA-1 needs 20.
  for (std::string bad : {std::string("sha-256"), "md5 " + d32.substr(0, 47), "sha-256 " + d32.substr(0, 47),
                          "sha-256 " + d32 + ":", "sha-256 " + d32 + ":AB", "sha-256 G" + d32.substr(1),
                          "sha-256 " + d32.substr(0, 2) + ":" + d32.substr(4), "sha-1 " + d32})
    EXPECT_FALSE(Fingerprint::parse(bad)) << bad;
}

}  // namespace
}  // namespace hp::stream::transport
