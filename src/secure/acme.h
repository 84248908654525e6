#pragma once
// Certificates for the secure address: our own ACME (RFC 8555) client for the DNS-01
// challenge, the issuance flow the manager runs, the renewal rule, the wait for public DNS,
// and the key, PEM and certificate helpers around them.
//
// Nothing here throws; every failure is an hp::Error. Replies from the authority and the
// resolver are untrusted: bodies are size-capped, JSON members are type-checked and a
// required member that is missing or malformed is an error naming it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "platform/http.h"

namespace hp::secure {

// ---------------------------------------------------------------------------------------
// Constants of the implementation.

// The public CA's production directory, and the domain that marks a directory as the public
// CA's (only then is the TXT value awaited in public DNS first).
inline constexpr std::string_view kPublicACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kPublicCADomain = "api.letsencrypt.org";
// The DNS-over-HTTPS resolver asked by waitPublicDNS (JSON API at /dns-query).
inline constexpr std::string_view kDNSResolver = "https://cloudflare-dns.com";

// ---------------------------------------------------------------------------------------
// HTTP client, shared by the ACME client, the resolver wait and the address-service client.

using platform::HTTPClient;
using platform::HTTPReply;
using platform::HTTPRequest;
using platform::httpDo;

// ---------------------------------------------------------------------------------------
// Keys and PEM.

// An ECDSA P-256 private key. Copies share the same immutable key; safe to use from several
// threads at once. A default-constructed key is empty (operator bool false).
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }  // for OpenSSL calls; owned by this object

  // Takes ownership of `key` (which must be an EC P-256 key; checked by the makers below).
  static PrivateKey adopt(EVP_PKEY* key);

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A fresh P-256 key from the system's secure generator.
Result<PrivateKey> generateKey();
// The key as one PEM block of type "EC PRIVATE KEY" (SEC 1 DER inside).
Result<std::string> encodeKeyPEM(const PrivateKey& key);
// The first PEM block of `pem`, which must be an "EC PRIVATE KEY" holding a P-256 key.
// Anything else (another block type, damaged Base64 or DER, another curve) is an error.
Result<PrivateKey> parseKeyPEM(std::string_view pem);
// Whether `text` holds a complete PEM block of any type ("-----BEGIN x-----" ... "-----END x-----").
bool hasPEMBlock(std::string_view text);

// Certificates as PEM blocks of type "CERTIFICATE", concatenated in the given order.
std::string encodeChainPEM(const std::vector<Bytes>& derCertificates);
// The "CERTIFICATE" blocks of `pem` as DER, in order (other block types are skipped). No
// certificate at all, or a block that does not hold one, is an error.
Result<std::vector<Bytes>> splitChainPEM(std::string_view pem);

// ---------------------------------------------------------------------------------------
// Certificates.

// What the program needs of a certificate.
struct Leaf {
  TimePoint notBefore{};
  TimePoint notAfter{};
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries, as written

  // Whether the certificate names `name` (case ignored; one trailing dot ignored; a "*."
  // entry covers exactly one left-most label).
  bool validFor(std::string_view name) const;
};

Result<Leaf> parseLeafDER(std::span<const std::uint8_t> der);
// The first certificate of a PEM chain.
Result<Leaf> parseLeafPEM(std::string_view chainPEM);
// Checks that `keyPEM` is the private key of the first certificate of `chainPEM` and returns
// that certificate's Leaf (what installing a certificate needs before it is served).
Result<Leaf> checkCertKey(std::string_view chainPEM, std::string_view keyPEM);

// No certificate needs one; otherwise true once `now` is past the end of validity minus a
// third of the lifetime, or minus 24 hours, whichever comes first.
bool needsRenewal(const std::optional<Leaf>& cert, TimePoint now);

// A certificate signing request (DER) whose only content is `name` as a DNS name, signed
// with `key`.
Result<Bytes> makeCSR(const PrivateKey& key, std::string_view name);

// ---------------------------------------------------------------------------------------
// ACME records.

// An error document (RFC 7807) from the authority.
struct Problem {
  std::string type;    // "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  int status = 0;
};

struct Directory {
  std::string newNonce, newAccount, newOrder;  // all required
};

struct Challenge {
  std::string type;    // "dns-01"
  std::string url;
  std::string token;   // base64url; checked for that alphabet
  std::string status;  // "pending", "processing", "valid", "invalid"
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;             // where it was fetched from (not part of the reply)
  std::string status;          // "pending", "valid", "invalid", "deactivated", "expired", "revoked"
  std::string identifierType;  // "dns"
  std::string identifierValue;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;              // the Location of newOrder (not part of the reply)
  std::string status;           // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;      // once valid
  std::optional<Problem> error;
};

// ---------------------------------------------------------------------------------------
// ACME client.

// Every problem document the authority answers gives an error that `is` ErrACMEProblem, with
// the text "acme: <detail> (<type>)".
inline const Error ErrACMEProblem = Error::fixed("acme: the CA refused the request");

struct ClientOptions {
  PrivateKey accountKey;  // required
  std::string directory;  // directory address
  HTTPClient http;
  std::string userAgent;
};

// One ACME account on one authority. Requests are signed with ES256 (the JWK in the
// protected header until the account is known, its "kid" after). Nonces are taken from
// newNonce and from the Replay-Nonce of every reply and each is used once; a badNonce answer
// is retried with a new nonce a few times.
//
// Thread safety: the operations may be called from any thread, one at a time or at once;
// each signed request holds its own nonce (two requests never share one).
class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // newAccount with termsOfServiceAgreed. An account that already exists for the key is
  // success too. Called before the operations below (they need the account's URL).
  Result<void> Register(const Context& ctx);
  // The account's URL once registered; empty before.
  std::string AccountURL() const;

  // newOrder for DNS identifiers.
  Result<Order> NewOrder(const Context& ctx, const std::vector<std::string>& dnsNames);
  // POST-as-GET of an authorization or order.
  Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url);
  Result<Order> GetOrder(const Context& ctx, const std::string& url);

  // The DNS-01 TXT value for a challenge token: base64url (no padding) of SHA-256 of
  // token "." JWK thumbprint (RFC 7638) of the account key.
  Result<std::string> DNS01Value(std::string_view token) const;

  // Tells the authority to validate the challenge.
  Result<Challenge> Accept(const Context& ctx, const Challenge& challenge);
  // Polls until the authorization is valid (honouring Retry-After); "invalid" or another
  // final status is an error carrying the failed challenge's problem.
  Result<Authorization> WaitAuthorization(const Context& ctx, const std::string& url);
  // Polls until the order is "ready" (or already "valid"); "invalid" is an error.
  Result<Order> WaitOrder(const Context& ctx, const std::string& url);
  // Finalizes a ready order with `csrDER`, waits until it is valid and downloads the
  // certificate chain (DER certificates in the authority's order, the name's own first).
  Result<std::vector<Bytes>> Finalize(const Context& ctx, const Order& order, std::span<const std::uint8_t> csrDER);

  struct State;  // private

 private:
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------
// Issuance.

// Publishes the DNS-01 TXT value for the registered name (the address service).
class dnsPublisher {
 public:
  virtual ~dnsPublisher() = default;
  virtual Result<void> SetTXT(const Context& ctx, const std::string& value) = 0;
  virtual Result<void> ClearTXT(const Context& ctx) = 0;
};

// Waits until a published TXT value can be seen (issue's wait function).
using WaitFunc = std::function<Result<void>(const Context& ctx, const std::string& value)>;
// The manager's `WaitDNS` option: (context, record name, value).
using WaitDNSFunc =
    std::function<Result<void>(const Context& ctx, const std::string& recordName, const std::string& value)>;

struct Issued {
  std::string chainPEM;  // the name's certificate first
  std::string keyPEM;    // its fresh "EC PRIVATE KEY"
};

// Registers, orders a certificate for `name`, answers each pending authorization with a
// DNS-01 TXT value through `publisher` (waiting with `wait` before accepting), finalizes with
// a fresh key and returns the chain and key as PEM. After a value was published it is always
// cleared, under a deadline of its own of 20 seconds, whatever the outcome.
Result<Issued> issue(const Context& ctx, Client& client, const std::string& name, dnsPublisher& publisher,
                     const WaitFunc& wait);

// How long and where waitPublicDNS looks (defaults for production; tests shorten them).
struct DNSWaitOptions {
  std::string resolver{kDNSResolver};  // base address; "/dns-query" is appended
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
  std::chrono::milliseconds pause{std::chrono::seconds(5)};
};

// With the public CA's directory: asks the DNS-over-HTTPS resolver until `recordName` has a
// TXT value equal to `value`, pausing between tries; after `limit` it returns success anyway
// and leaves the decision to the authority. With any other directory it returns at once.
// Only the end of `ctx` makes it fail (with the context's error).
Result<void> waitPublicDNS(const Context& ctx, const HTTPClient& http, std::string_view userAgent,
                           std::string_view directory, const std::string& recordName, const std::string& value,
                           const DNSWaitOptions& opts = {});

}  // namespace hp::secure
