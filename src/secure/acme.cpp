// The ACME client: signed requests, nonces, and the operations of the DNS-01 flow.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "secure/acme.h"
#include "secure/acme_reply.h"
#include "secure/openssl_util.h"

namespace hp::secure {
namespace {

// Attempts of one signed request while the authority answers badNonce. It may refuse a share
// of good nonces on purpose (a test CA does), so a few attempts, each with a new nonce.
constexpr int kNonceAttempts = 8;
// Beyond this many, keepNonce drops the oldest, so the pool can't grow with the number of replies.
constexpr std::size_t kMaxKeptNonces = 16;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr auto kMinPoll = std::chrono::seconds(1);
constexpr auto kMaxPoll = std::chrono::minutes(2);

Bytes sha256(std::string_view data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// JOSE uses the URL-safe base64 alphabet without padding, for header, payload, signature and key
// coordinates alike.
std::string b64url(std::span<const std::uint8_t> b) { return base64Encode(b, Base64::RawUrl); }
std::string b64url(std::string_view s) { return base64Encode(s, Base64::RawUrl); }

// Accepts 1 to 256 characters of the base64url alphabet; a header value that fails this is treated
// as if no nonce came.
bool isNonce(std::string_view s) {
  return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Uses the authority's own detail, or the HTTP status when it gives none, then the type in
// brackets: no detail, status 403 and type T read "acme: HTTP 403 (T)".
Error problemError(const Problem& p, long status) {
  std::string text = p.detail.empty() ? fmt::format("acme: HTTP {}", status) : "acme: " + p.detail;
  if (!p.type.empty()) text += fmt::format(" ({})", p.type);
  return ErrACMEProblem.withCause(Error(), std::move(text));
}

// The pause before the next poll: what the authority asked for within limits, else a growing one.
std::chrono::seconds nextPause(const HTTPReply& reply, std::chrono::seconds& fallback) {
  // Held between 1 s and 2 min, so a wait of 0 can't make the polling spin and a wait of an hour
  // can't stall it. The fallback doesn't grow on this path.
  if (auto ra = parseRetryAfter(reply.header("Retry-After"), systemNow()))
    return std::clamp<std::chrono::seconds>(*ra, kMinPoll, kMaxPoll);
  // The caller owns the fallback and passes it to each call: starting from 1 s, replies without
  // the header give pauses of 1, 2, 4, 8, 8 seconds and so on.
  const auto p = fallback;
  fallback = std::min<std::chrono::seconds>(fallback * 2, std::chrono::seconds(8));
  return p;
}

}  // namespace

// The fields above mu are written only in Client's constructor, which is why the methods read them
// without the lock.
struct Client::State {
  ClientOptions opts;
  Error keyErr;              // set when the account key is unusable
  std::string jwk;           // canonical JWK of the account key (RFC 7638 member order)
  Json jwkJSON;              // the same as a value, for protected headers
  std::string thumbprint;    // base64url SHA-256 of jwk

  // Held for short reads and writes, not across an HTTP request. It isn't recursive, so code
  // holding it must not call directory, takeNonce, keepNonce or sign, which lock it themselves.
  std::mutex mu;             // guards what follows
  std::optional<Directory> dir;
  std::string kid;
  std::vector<std::string> nonces;  // each handed to exactly one request

  Result<Directory> directory(const Context& ctx);
  Result<std::string> takeNonce(const Context& ctx);
  void keepNonce(const HTTPReply& reply);
  Result<std::string> sign(const std::string& url, const std::string& nonce, const std::optional<Json>& payload,
                           bool withJWK);
  // A signed POST (payload nullopt: POST-as-GET). Problem answers become errors.
  Result<HTTPReply> post(const Context& ctx, const std::string& url, const std::optional<Json>& payload,
                         bool withJWK = false, std::string_view accept = {}, std::size_t maxBody = kMaxReplyBytes);
  // This and order return the HTTP reply too, because its Retry-After header sets the pause before
  // the next poll.
  Result<std::pair<Authorization, HTTPReply>> authorization(const Context& ctx, const std::string& url);
  Result<std::pair<Order, HTTPReply>> order(const Context& ctx, const std::string& url);
};

// A constructor can't return a Result, so an unusable key is remembered in keyErr, which post and
// DNS01Value return before they do anything with the key.
Client::Client(ClientOptions opts) : s_(std::make_unique<State>()) {
  s_->opts = std::move(opts);
  EVP_PKEY* key = s_->opts.accountKey.get();
  if (!key) {
    s_->keyErr = Error("acme: no account key");
    return;
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  ERR_clear_error();
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // Either number may have been allocated before the other failed; BN_free accepts null, so both
    // can be released without asking which.
    BN_free(x);
    BN_free(y);
    s_->keyErr = sslError("acme: account key");
    return;
  }
  // A JWK needs both P-256 coordinates at the full 32 bytes, leading zeros included. BN_bn2binpad
  // adds those zeros and fails when a number needs more room, as the coordinates of a larger curve
  // normally do.
  Bytes xb(32), yb(32);
  const bool fits = BN_bn2binpad(x, xb.data(), 32) == 32 && BN_bn2binpad(y, yb.data(), 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!fits) {
    s_->keyErr = Error("acme: account key is not a P-256 key");
    return;
  }
  // The thumbprint hashes exactly these bytes, so the members must stay in alphabetical order
  // without spaces. Any change here changes the thumbprint, and with it the value DNS01Value
  // gives.
  s_->jwk = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", b64url(xb), b64url(yb));
  s_->jwkJSON = {{"crv", "P-256"}, {"kty", "EC"}, {"x", b64url(xb)}, {"y", b64url(yb)}};
  s_->thumbprint = b64url(sha256(s_->jwk));
}

Client::~Client() = default;

// Fetched on first use and then answered from memory. The lock is free during the request, so two
// first callers may both fetch; the later result simply replaces the earlier one. A failure stores
// nothing, and the next call tries again.
Result<Directory> Client::State::directory(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (dir) return *dir;
  }
  if (!opts.directory.starts_with("https://")) return failf("acme: directory {} is not an https address", opts.directory);
  HTTPRequest req;
  req.url = opts.directory;
  req.maxBody = kMaxReplyBytes + 1;
  HP_TRY(auto reply, httpDo(ctx, opts.http, opts.userAgent, req));
  if (reply.status != 200) return failf("acme: directory {}: HTTP {}", opts.directory, reply.statusText);
  if (reply.truncated) return fail("acme: directory: reply too large");
  HP_TRY(auto d, parseDirectory(reply.body));
  std::lock_guard lock(mu);
  dir = d;
  return d;
}

// Takes the newest kept nonce and asks the authority only when the pool is empty. Removing it
// under the lock is what stops two simultaneous requests from carrying the same one.
Result<std::string> Client::State::takeNonce(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (!nonces.empty()) {
      std::string n = std::move(nonces.back());
      nonces.pop_back();
      return n;
    }
  }
  HP_TRY(auto d, directory(ctx));
  HTTPRequest req;
  req.method = "HEAD";
  req.url = d.newNonce;
  auto reply = httpDo(ctx, opts.http, opts.userAgent, req);
  if (!reply) return fail(reply.error().wrap("acme: new nonce"));
  std::string n = reply->header("Replay-Nonce");
  if (reply->status >= 300 || !isNonce(n)) return failf("acme: new nonce: HTTP {} without a nonce", reply->statusText);
  return n;
}

// New nonces go to the back, where takeNonce takes them, and the oldest leaves from the front when
// the pool is full. A reply without a usable nonce changes nothing.
void Client::State::keepNonce(const HTTPReply& reply) {
  std::string n = reply.header("Replay-Nonce");
  if (!isNonce(n)) return;
  std::lock_guard lock(mu);
  if (nonces.size() >= kMaxKeptNonces) nonces.erase(nonces.begin());
  nonces.push_back(std::move(n));
}

// Builds the JSON form of a JWS. The signature covers the encoded header, a dot and the encoded
// payload, so the strings sent must be the very ones signed.
Result<std::string> Client::State::sign(const std::string& url, const std::string& nonce,
                                        const std::optional<Json>& payload, bool withJWK) {
  Json protectedHeader = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // Only Register sends the whole key, since the authority doesn't know it yet. The other requests
  // name the account by kid, so they fail here until Register has succeeded.
  if (withJWK) {
    protectedHeader["jwk"] = jwkJSON;
  } else {
    std::lock_guard lock(mu);
    if (kid.empty()) return fail("acme: no account yet");
    protectedHeader["kid"] = kid;
  }
  const std::string p64 = b64url(protectedHeader.dump());
  // No payload signs an empty string, while an empty object becomes "e30". ACME tells them apart:
  // the first only reads a resource, the second acts on it.
  const std::string body64 = payload ? b64url(payload->dump()) : std::string();
  const std::string input = p64 + "." + body64;

  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t sigLen = 0;
  // With no output buffer the call only gives the largest possible size. The second call sets
  // sigLen to the real length, which varies because DER drops leading zeros.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, opts.accountKey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return fail(sslError("acme: sign"));
  Bytes der(sigLen);
  if (EVP_DigestSign(md.get(), der.data(), &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return fail(sslError("acme: sign"));
  // JWS wants R and S as two 32-byte numbers, not OpenSSL's DER sequence.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen)),
                                                             ECDSA_SIG_free);
  if (!sig) return fail(sslError("acme: sign"));
  // Each number takes exactly half: an R of 31 significant bytes gets a zero in front, so that S
  // still starts at byte 32.
  Bytes raw(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    return fail("acme: sign: signature out of range");
  Json jws = {{"protected", p64}, {"payload", body64}, {"signature", b64url(raw)}};
  return jws.dump();
}

Result<HTTPReply> Client::State::post(const Context& ctx, const std::string& url, const std::optional<Json>& payload,
                                      bool withJWK, std::string_view accept, std::size_t maxBody) {
  // Comes first so that sign is never reached without a key.
  if (!keyErr.message().empty()) return fail(keyErr);
  if (!url.starts_with("https://")) return failf("acme: {} is not an https address", url);
  Error last;
  for (int attempt = 0; attempt < kNonceAttempts; ++attempt) {
    // A fresh nonce every attempt: the one a refused request carried is spent.
    HP_TRY(std::string nonce, takeNonce(ctx));
    HP_TRY(std::string body, sign(url, nonce, payload, withJWK));
    HTTPRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/jose+json"}};
    if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
    req.body = std::move(body);
    req.maxBody = maxBody + 1;
    HP_TRY(auto reply, httpDo(ctx, opts.http, opts.userAgent, req));
    // Done before the status is looked at, because refusals bring a nonce too: after badNonce, the
    // next attempt can take this one without asking for another.
    keepNonce(reply);
    if (reply.truncated) return failf("acme: {}: reply too large", url);
    // Everything below 400 counts as an answer here; the callers check for the exact status they
    // expect.
    if (reply.status < 400) return reply;
    auto problem = parseProblem(reply.body);
    if (!problem) return failf("acme: {}: HTTP {}", url, reply.statusText);
    last = problemError(*problem, reply.status);
    // Only badNonce is worth another attempt. After the eighth such refusal the loop ends and the
    // last problem is returned.
    if (problem->type != kBadNonce) return fail(last);
  }
  return fail(last);
}

Result<void> Client::Register(const Context& ctx) {
  HP_TRY(auto d, s_->directory(ctx));
  HP_TRY(auto reply, s_->post(ctx, d.newAccount, Json{{"termsOfServiceAgreed", true}}, true));
  // 201: created; 200: this key already has an account, which is as good.
  if (reply.status != 201 && reply.status != 200) return failf("acme: new account: HTTP {}", reply.statusText);
  // The account's address comes in this header; kept as kid, it identifies the account in later
  // signatures.
  std::string location = reply.header("Location");
  if (location.empty()) return fail("acme: new account: no account address in the reply");
  std::lock_guard lock(s_->mu);
  s_->kid = std::move(location);
  return ok();
}

// Empty until Register has succeeded.
std::string Client::AccountURL() const {
  std::lock_guard lock(s_->mu);
  return s_->kid;
}

Result<Order> Client::NewOrder(const Context& ctx, const std::vector<std::string>& dnsNames) {
  HP_TRY(auto d, s_->directory(ctx));
  Json ids = Json::array();
  for (const auto& n : dnsNames) ids.push_back({{"type", "dns"}, {"value", n}});
  HP_TRY(auto reply, s_->post(ctx, d.newOrder, Json{{"identifiers", ids}}));
  if (reply.status != 201) return failf("acme: new order: HTTP {}", reply.statusText);
  HP_TRY(Order o, parseOrder(reply.body));
  // The address is taken from the header and stored in the order, since WaitOrder's callers and
  // Finalize need it to poll.
  o.url = reply.header("Location");
  if (o.url.empty()) return fail("acme: new order: no order address in the reply");
  return o;
}

Result<std::pair<Authorization, HTTPReply>> Client::State::authorization(const Context& ctx, const std::string& url) {
  HP_TRY(auto reply, post(ctx, url, std::nullopt));
  if (reply.status != 200) return failf("acme: authorization: HTTP {}", reply.statusText);
  HP_TRY(Authorization a, parseAuthorization(reply.body));
  // Filled in from the request, so the caller can poll the same address again.
  a.url = url;
  return std::pair{std::move(a), std::move(reply)};
}

Result<std::pair<Order, HTTPReply>> Client::State::order(const Context& ctx, const std::string& url) {
  HP_TRY(auto reply, post(ctx, url, std::nullopt));
  if (reply.status != 200) return failf("acme: order: HTTP {}", reply.statusText);
  HP_TRY(Order o, parseOrder(reply.body));
  o.url = url;
  return std::pair{std::move(o), std::move(reply)};
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, const std::string& url) {
  HP_TRY(auto r, s_->authorization(ctx, url));
  return std::move(r.first);
}

Result<Order> Client::GetOrder(const Context& ctx, const std::string& url) {
  HP_TRY(auto r, s_->order(ctx, url));
  return std::move(r.first);
}

// The value for the DNS TXT record: base64url of the SHA-256 over token, dot and thumbprint, 43
// characters long. The thumbprint ties it to this account key, so another key gives another value
// for the same token.
Result<std::string> Client::DNS01Value(std::string_view token) const {
  if (!s_->keyErr.message().empty()) return fail(s_->keyErr);
  if (token.empty()) return fail("acme: empty challenge token");
  return b64url(sha256(std::string(token) + "." + s_->thumbprint));
}

// The empty object tells the authority to start checking, so the DNS record should be visible
// before this is called. WaitAuthorization then follows the outcome.
Result<Challenge> Client::Accept(const Context& ctx, const Challenge& challenge) {
  HP_TRY(auto reply, s_->post(ctx, challenge.url, Json::object()));
  if (reply.status != 200) return failf("acme: challenge: HTTP {}", reply.statusText);
  return parseChallenge(reply.body);
}

Result<Authorization> Client::WaitAuthorization(const Context& ctx, const std::string& url) {
  auto fallback = kMinPoll;
  while (true) {
    HP_TRY(auto r, s_->authorization(ctx, url));
    auto& [a, reply] = r;
    if (a.status == "valid") return std::move(a);
    // Any status but valid and pending ends the wait. The first challenge that carries an error
    // supplies the reason, otherwise the status alone is reported.
    if (a.status != "pending") {
      for (const auto& c : a.challenges)
        if (c.error) return fail(problemError(*c.error, c.error->status).wrap(fmt::format("authorization {}", a.status)));
      return failf("acme: authorization {}", a.status);
    }
    // There is no limit on the number of polls: while the status stays pending, only a failed
    // request or the end of ctx stops the loop.
    if (!ctx.sleep(nextPause(reply, fallback))) return fail(ctx.err());
  }
}

Result<Order> Client::WaitOrder(const Context& ctx, const std::string& url) {
  auto fallback = kMinPoll;
  while (true) {
    HP_TRY(auto r, s_->order(ctx, url));
    auto& [o, reply] = r;
    // Ready means the order can be finalized, valid that its certificate is already issued;
    // Finalize takes either. Other statuses except invalid keep the loop polling.
    if (o.status == "ready" || o.status == "valid") return std::move(o);
    if (o.status == "invalid") {
      if (o.error) return fail(problemError(*o.error, o.error->status).wrap("order invalid"));
      return fail("acme: order invalid");
    }
    if (!ctx.sleep(nextPause(reply, fallback))) return fail(ctx.err());
  }
}

Result<std::vector<Bytes>> Client::Finalize(const Context& ctx, const Order& order,
                                            std::span<const std::uint8_t> csrDER) {
  // An order that is already valid skips straight to the download, and csrDER goes unused.
  Order cur = order;
  if (cur.status != "valid") {
    HP_TRY(auto reply, s_->post(ctx, order.finalize, Json{{"csr", b64url(csrDER)}}));
    if (reply.status != 200) return failf("acme: finalize: HTTP {}", reply.statusText);
    HP_TRY(cur, parseOrder(reply.body));
    auto fallback = kMinPoll;
    // The finalize reply may already say how long to wait, so the first pause comes from it and
    // later ones from each poll's reply.
    auto pause = nextPause(reply, fallback);
    while (cur.status != "valid") {
      if (cur.status == "invalid") {
        if (cur.error) return fail(problemError(*cur.error, cur.error->status).wrap("order invalid"));
        return fail("acme: order invalid");
      }
      if (!ctx.sleep(pause)) return fail(ctx.err());
      // Polls the caller's order.url, because cur was replaced by the parsed reply and its url
      // isn't filled in here.
      HP_TRY(auto r, s_->order(ctx, order.url));
      cur = std::move(r.first);
      // Only the first half of r was moved from, so the reply in the second half is still whole.
      pause = nextPause(r.second, fallback);
    }
  }
  if (cur.certificate.empty()) return fail("acme: the valid order names no certificate");
  // Another read without payload, but asking for a PEM chain, the form splitChainPEM takes apart,
  // and with a size limit of its own.
  HP_TRY(auto reply, s_->post(ctx, cur.certificate, std::nullopt, false, "application/pem-certificate-chain",
                              kMaxChainBytes));
  if (reply.status != 200) return failf("acme: certificate: HTTP {}", reply.statusText);
  return splitChainPEM(reply.body);
}

}  // namespace hp::secure
