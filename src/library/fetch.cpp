/*
 * Runs one https GET through libcurl and turns the outcome into a reply or an error. httpGet keeps
 * a Transfer on its stack and gives its address to three callbacks: onHeader notes status and
 * content type, onBody collects bytes depending on that status, and onProgress ends the transfer
 * once the context is done. Since a callback may stop a transfer on purpose, httpGet afterwards
 * judges the curl code together with what Transfer holds.
 */
#include "library/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "library/picture.h"
#include "platform/http.h"
#include "platform/resolver.h"

namespace hp::library {
namespace {

struct Transfer {
  const Context* ctx = nullptr;
  std::size_t maxBody = 0;
  long status = 0;
  HttpReply reply;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts every response of a redirect chain; only the last one counts.
  if (line.starts_with("HTTP/")) {
    // Without this, a final response that names no content type would keep the one from the
    // redirect before it.
    t->reply.contentType.clear();
    auto sp = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 301 Moved" gives 301. Without a
    // space the status is 0, which httpGet takes as no status at all.
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.size() > 13 && equalFold(std::string_view(line).substr(0, 13), "content-type:")) {
    auto v = line.substr(13);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->reply.contentType = std::string(v);
  }
  return size * n;
}

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR; httpGet tells
// the two causes apart by status and truncated.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Redirects' own bodies are skipped by curl; a refused status needs no body at all.
  if (t->status != 200) return 0;
  // With maxBody 100 and 90 bytes held, room is 11: a chunk of 20 adds 11 and sets truncated. A
  // body of exactly 101 bytes is kept whole with truncated still false, so the size matters too.
  const std::size_t room = t->maxBody + 1 - t->reply.body.size();
  if (len > room) {
    t->reply.body.append(data, room);
    t->reply.truncated = true;
    return 0;  // stop reading: the caller only needs to know there was more
  }
  t->reply.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// Whether the host's name is known not to exist (as opposed to a resolver that could not
// answer right now): curl reports both the same way.
bool hostDoesNotExist(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const std::string name(host);
  // curl allocated this string, so curl must free it; name already holds a copy.
  curl_free(host);
  return platform::HostNameDoesNotExist(name);
}

}  // namespace

Result<HttpReply> httpGet(const Context& ctx, const HttpOptions& opts, const std::string& url, std::size_t maxBody) {
  static std::once_flag once;
  // The global setup must run once, before the first handle, even when several threads make their
  // first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.done()) return fail(ctx.err());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("http: cannot start a request");
  Transfer t;
  t.ctx = &ctx;
  t.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  // Signals act on the whole process, so curl must not use them for timeouts while other threads
  // run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when progress is switched on; without this line a done
  // context would not stop a running transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!opts.rootsPEM.empty()) {
    // CURL_BLOB_COPY makes curl keep its own copy, so the blob may go out of scope before the
    // transfer runs.
    curl_blob blob{const_cast<char*>(opts.rootsPEM.data()), opts.rootsPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else {
    platform::trustSystemRoots(c);
  }

  const CURLcode rc = curl_easy_perform(c);
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (t.status == 200 && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.reply.truncated))) return std::move(t.reply);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return fail(ctx.err());
  // A status arrived: the write callback refused its body, which is not a transport failure.
  if (t.status != 0 && t.status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
    // 429 and the 5xx codes may pass, so they stay plain errors; a 404, for example, wraps
    // ErrNotAvailable below.
    if (t.status == 429 || t.status >= 500) return failf("{}: HTTP {}", url, t.status);
    return fail(ErrNotAvailable.withSuffix(fmt::format("HTTP {}", t.status)));
  }
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(ErrNotAvailable.withSuffix(detail));
    case CURLE_COULDNT_RESOLVE_HOST:
      if (hostDoesNotExist(url)) return fail(ErrNotAvailable.withSuffix(detail));
      break;
    default:
      break;
  }
  return failf("get {}: {}", url, detail);
}

}  // namespace hp::library
