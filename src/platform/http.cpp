/*
 * Runs one blocking HTTP request per httpDo call on a fresh libcurl handle, and computes SHA-256
 * digests piece by piece. The callbacks share one Transfer: onHeader records the status, which
 * onBody then reads to choose between the caller's sink and the reply's body, while onProgress
 * watches the context. Callbacks can only tell libcurl to stop, so they leave the reason in the
 * Transfer, and httpDo turns it into a reply or an error once the transfer has ended.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"

namespace hp::platform {
namespace {

// HTTP/2 has no reason phrases; the status text reads the same whatever the version.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// Lives on httpDo's stack and borrows its pointers, which works because curl_easy_perform returns
// only after the last callback.
struct Transfer {
  const Context* ctx = nullptr;
  std::size_t maxBody = 0;
  const BodySink* sink = nullptr;
  std::size_t sunk = 0;  // bytes handed to the sink
  std::optional<Error> sinkErr;
  HTTPReply reply;
  const std::string* extraRoots = nullptr;
  bool rootsFailed = false;
};

// libcurl passes one header line per call and aborts unless the full size comes back, so skipped
// lines report it too.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Every response (an interim 100 Continue included) starts anew; only the last counts.
    t->reply.headers.clear();
    t->reply.status = 0;
    t->reply.statusText.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = trim(line.substr(sp + 1));
      t->reply.statusText = std::string(rest);
      t->reply.status = std::atol(std::string(rest.substr(0, 3)).c_str());
      // "HTTP/2 200" leaves just "200" here and becomes "200 OK", while "HTTP/1.1 404 Missing"
      // keeps the server's own words. A code without a known phrase stays a bare number.
      if (rest.size() <= 3) {
        if (auto reason = reasonPhrase(t->reply.status); !reason.empty())
          t->reply.statusText = fmt::format("{} {}", t->reply.status, reason);
      }
    }
    return size * n;
  }
  // The blank line ending the headers has no colon and drops out here. Headers past the 200th are
  // ignored, which bounds the memory a server can make us use.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && t->reply.headers.size() < 200)
    t->reply.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Only a 200 body goes to the sink. The body of any other status is collected in the reply, so
  // an error page never mixes with the sink's data.
  if (t->sink && *t->sink && t->reply.status == 200) {
    // With maxBody 10, 8 bytes sunk and 5 arriving, left is 2: two bytes are passed on, then the
    // reply is marked truncated and the transfer stops. A body of exactly 10 bytes ends normally.
    const std::size_t left = t->maxBody - t->sunk;
    const std::size_t take = std::min(len, left);
    if (take > 0) {
      if (auto r = (*t->sink)(std::string_view(data, take)); !r) {
        t->sinkErr = r.error();
        // A short count makes libcurl fail with CURLE_WRITE_ERROR. As truncated stays false,
        // httpDo reports sinkErr instead of returning a reply.
        return 0;
      }
      t->sunk += take;
    }
    if (len > left) {
      t->reply.truncated = true;
      return 0;
    }
    return len;
  }
  // The body never grows past maxBody, so this subtraction cannot wrap.
  const std::size_t room = t->maxBody - t->reply.body.size();
  if (len > room) {
    t->reply.body.append(data, room);
    t->reply.truncated = true;
    return 0;  // stop: the caller only needs to know there was more
  }
  t->reply.body.append(data, len);
  return len;
}

// libcurl also calls this while no data moves, so a cancelled context ends a stalled transfer too.
// Non-zero means abort.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// Adds the extra roots to the store curl already filled with the system's.
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(t->extraRoots->data(), static_cast<int>(t->extraRoots->size())), BIO_free);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released straight after.
    X509_STORE_add_cert(store, x);  // a duplicate of a system root is harmless
    X509_free(x);
    ++added;
  }
  // The loop ends by failing to read another certificate, which leaves an entry in OpenSSL's
  // per-thread error queue. Left there, it could be taken for a failure of the TLS calls that
  // follow.
  ERR_clear_error();
  if (added == 0) {
    t->rootsFailed = true;
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

std::string HTTPReply::header(std::string_view name) const {
  // The first match wins, and a missing header looks the same as an empty one.
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

void trustSystemRoots(void* curlEasy) {
  // On OpenSSL this imports Windows' ROOT store (the user's with the machine's) and does
  // nothing on other systems. Roots set with CAINFO or in the SSL context callback are
  // searched as well.
  curl_easy_setopt(static_cast<CURL*>(curlEasy), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

Result<HTTPReply> httpDo(const Context& ctx, const HTTPClient& http, std::string_view userAgent,
                         const HTTPRequest& req) {
  static std::once_flag once;
  // Concurrent first requests wait here until libcurl's global setup is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.done()) return fail(ctx.err());

  std::string extraRoots;
  if (!http.extraRootsFile.empty()) {
    auto text = readFile(http.extraRootsFile);
    if (!text) return fail(text.error().wrap(fmt::format("read trusted roots {}", http.extraRootsFile.string())));
    extraRoots = std::move(*text);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("http: cannot start a request");
  Transfer t;
  t.ctx = &ctx;
  t.maxBody = req.maxBody;
  t.sink = &req.sink;
  t.extraRoots = &extraRoots;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string ua(userAgent);

  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so ownership is released before reset,
    // which would otherwise free the list it is about to hold. On failure the old list stays
    // owned.
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    // A line break would let a value start a header of its own, and a colon would move the end of
    // the name.
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return fail("http: bad header");
    if (equalFold(k, "content-type")) hasContentType = true;
    // "Name;" is curl's form for a header with an empty value.
    if (!addHeader(v.empty() ? k + ";" : k + ": " + v)) return fail("http: out of memory");
  }
  // A name with nothing after the colon removes libcurl's default header: here the form content
  // type it gives posted data, below the "Expect: 100-continue" that can delay larger bodies.
  if (req.body && !hasContentType && !addHeader("Content-Type:")) return fail("http: out of memory");
  if (!addHeader("Expect:")) return fail("http: out of memory");

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back to the caller as ordinary 3xx replies.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(http.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls onProgress, and cancelling would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  trustSystemRoots(c);
  if (!extraRoots.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  }
  if (req.method == "HEAD") {
    // A PUT with a body sets the post fields and then replaces the verb, a DELETE without one only
    // replaces the verb, and a GET with a body is put back to GET the same way.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.body) {
    // Without fields libcurl sends a POST as a GET: a POST with nothing to say still sends an
    // empty body.
    if (req.body || req.method == "POST") {
      const char* data = req.body ? req.body->data() : "";
      // The explicit size lets a body contain zero bytes. libcurl doesn't copy the data, so
      // req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    }
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // Stopping at maxBody is a success: the caller gets the partial reply with truncated set.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.reply.truncated)) {
    if (t.reply.status == 0) return failf("{} {}: no HTTP status", req.method, req.url);
    return std::move(t.reply);
  }
  // The recorded causes come before libcurl's own text, which would only say that a callback
  // stopped the transfer.
  if (t.sinkErr) return fail(*t.sinkErr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return fail(ctx.err());
  if (t.rootsFailed)
    return failf("{} {}: no certificate in the trusted roots file {}", req.method, req.url,
                 http.extraRootsFile.string());
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return failf("{} {}: {}", req.method, req.url, detail);
}

struct Sha256::state {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : s_(std::make_unique<state>()) { EVP_DigestInit_ex(s_->md.get(), EVP_sha256(), nullptr); }
// Defined here because destroying the unique_ptr needs the complete state type.
Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) { EVP_DigestUpdate(s_->md.get(), piece.data(), piece.size()); }

// Finishes the digest, so it is called once, after the last add. The 32 bytes become 64 hex
// digits.
std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->md.get(), out, &n);
  return hexEncode(std::span<const std::uint8_t>(out, n));
}

}  // namespace hp::platform
