/*
 * Talks to a server on this machine in two ways. request() performs one complete exchange through
 * curl, whose callbacks fill a Reply while the transfer runs. RawConn holds one socket and a
 * buffer of received bytes, and both of its reading methods append to that buffer, so bytes beyond
 * one response stay there for the next readResponse. Failures come back as values: a Reply whose
 * status is still 0, a RawConn that is not ok(), false or an empty string.
 */
#include "server/testclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/text.h"

namespace hp::server::testing {

namespace {

// Curl may call this many times for one body. A return value other than the size offered makes it
// abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, size * n);
  // Curl delivers status lines here too, so each new one empties the list and only the last
  // response's headers remain.
  if (line.starts_with("HTTP/")) r->headers.clear();  // a 100 Continue came first
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is not stored.
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return size * n;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Reply::has(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

Reply request(const Call& c) {
  // The global setup must precede the first handle and run once, even when several threads make
  // requests.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (auto& x : c.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  curl_slist* res = nullptr;
  for (auto& x : c.resolve) res = curl_slist_append(res, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // Setting the method name alone would leave curl waiting for the body that a HEAD answer
  // announces but never carries.
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (c.sendBody) {
    // Curl keeps only the pointer, which is enough because c outlives the transfer. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (res) curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  if (!c.caPEM.empty()) {
    // The blob is gone at the end of this block, before the transfer starts, so curl must take a
    // copy.
    curl_blob blob{const_cast<char*>(c.caPEM.data()), c.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    // An answer such as 404 is still CURLE_OK; only a failed transfer leaves the status at 0.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hdrs);
  curl_slist_free_all(res);
  curl_easy_cleanup(h);
  return r;
}

RawConn::RawConn(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    // The port stays zero, so the system picks a free one for the chosen source address.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::halfClose() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

bool RawConn::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConn::readResponse(std::chrono::milliseconds timeout) {
  // Fixed once, so a server that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      std::string head = buf_.substr(0, end);
      // Starting at the first line break skips the status line. On the last header the inner find
      // returns npos, and substr cuts the oversized length to what is left.
      for (auto p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
        auto line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
        if (line.size() > 15 && equalFold(line.substr(0, 15), "Content-Length:")) len = std::stoul(line.substr(15));
      }
      // With the blank line found at 40 and a Content-Length of 5, 40 + 4 + 5 = 49 bytes must be
      // there. Without that header the response ends at the blank line.
      if (buf_.size() >= end + 4 + len) {
        std::string out = buf_.substr(0, end + 4 + len);
        buf_.erase(0, end + 4 + len);
        return out;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Data that arrives while waiting is kept in buf_ and does not count as closing; only an end of
// stream or a receive error does.
bool RawConn::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace hp::server::testing
