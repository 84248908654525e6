/*
 * Carries out one HTTP request on the calling thread with a fresh libcurl handle. sendRequest puts
 * a Transfer on its stack, and while curl_easy_perform runs, curl calls back to fill it: onHeader
 * keeps the last response's reason and headers, onBody gathers the body up to the cap, onProgress
 * watches the context. The result code and the Transfer together then decide between a reply, the
 * context's error and a transport error. statusText and SystemRootsPEM work without a request.
 */
#include "secure/web_request.h"

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace hp::secure {
namespace {

struct Transfer {
  const Context* ctx = nullptr;
  std::size_t maxBody = 0;
  WebReply reply;
};

std::string_view trimLine(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // In "HTTP/1.1 404 Not Found" the first space leads to "404 Not Found" and the second to the
  // reason. "HTTP/2 404" has no second space, so the reason stays empty.
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say): only the last one counts.
    t->reply.headers.clear();
    t->reply.reason.clear();
    std::string_view rest = trimLine(line);
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->reply.reason = std::string(trimLine(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  // Only the first colon splits, so a value such as a URL keeps its own. The blank line that ends
  // the headers has none and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->reply.headers.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                  std::string(trimLine(line.substr(colon + 1))));
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = t->maxBody - t->reply.body.size();
  if (len > room) {
    // With a cap of 10, 8 bytes held and 5 arriving, 2 are kept. Returning less than was given
    // makes curl stop with CURLE_WRITE_ERROR, which sendRequest recognises by the full body.
    t->reply.body.append(data, room);
    return 0;  // the rest is not read
  }
  t->reply.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string WebReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

Result<WebReply> sendRequest(const Context& ctx, const HttpClient& client, const WebRequest& req, std::size_t maxBody) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.done()) return fail(ctx.err());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("http: cannot start a request");
  Transfer t;
  t.ctx = &ctx;
  t.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [k, v] : req.headers) {
    const std::string line = k + ": " + v;
    // On failure the append returns null and the old list is still owned and freed. On success the
    // new head stands for the whole list, so the old pointer is released first; resetting without
    // that would free the list in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("http: cannot start a request");
    (void)headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.body) {
    // curl doesn't copy this body, so it must stay unchanged until the transfer ends. The explicit
    // size lets it hold zero bytes. These options alone would send a POST; the custom method above
    // replaces that word.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this onProgress would not run and a cancelled
  // context would not stop the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!client.rootsPEM.empty()) {
    // curl takes its own copy, so the blob may go out of scope.
    curl_blob blob{const_cast<char*>(client.rootsPEM.data()), client.rootsPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = status;
  // A write error with a status and a body of exactly maxBody is onBody's own stop at the cap, so
  // it counts as a reply.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && status != 0 && t.reply.body.size() == maxBody))
    return std::move(t.reply);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return fail(ctx.err());
  return fail(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

std::string statusText(long status, std::string_view reason) {
  // HTTP/2 sends no phrase. 404 then gives "404 Not Found"; a code not listed, such as 418, gives
  // just "418".
  if (reason.empty()) {
    switch (status) {
      case 400: reason = "Bad Request"; break;
      case 401: reason = "Unauthorized"; break;
      case 403: reason = "Forbidden"; break;
      case 404: reason = "Not Found"; break;
      case 405: reason = "Method Not Allowed"; break;
      case 409: reason = "Conflict"; break;
      case 410: reason = "Gone"; break;
      case 413: reason = "Request Entity Too Large"; break;
      case 422: reason = "Unprocessable Entity"; break;
      case 429: reason = "Too Many Requests"; break;
      case 500: reason = "Internal Server Error"; break;
      case 502: reason = "Bad Gateway"; break;
      case 503: reason = "Service Unavailable"; break;
      case 504: reason = "Gateway Timeout"; break;
      default: break;
    }
  }
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

std::string SystemRootsPEM() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // libcurl's built-in bundle path if it has one, else Debian's usual place. An unreadable file
  // gives "".
  std::string path = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hp::secure
