/*
 * Sends HTTP requests and hands back what came, either as a whole exchange through libcurl or over
 * a raw loopback TCP connection that the caller drives step by step. On Windows, request() first
 * offers the call to a plain-socket path, itself built on RawConn, and uses libcurl when that path
 * declines. RawConn gathers incoming bytes in buf_: receive() appends to it and readResponse()
 * cuts finished responses off its front. Failures come back as values (an error text, false, an
 * empty string).
 */
#include "server/testclient.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/text.h"

namespace hp::server::testing {

namespace asio = boost::asio;

namespace {

// libcurl may deliver one body in many pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Gets one header line per call, the status line and the closing blank line included; neither
// "HTTP/1.1 200 OK" nor the blank line has a colon, so neither is stored.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, size * n);
  if (line.starts_with("HTTP/")) r->headers.clear();  // a 100 Continue came first
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return size * n;
}

}  // namespace

// The first match wins, ignoring case. A missing header and one with an empty value both give an
// empty string; has() tells them apart.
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

namespace {

#ifdef _WIN32
// libcurl on Windows sets the socket's send buffer to what the system calls the ideal
// backlog, which Wine gives as 0: large bodies then go at about 1 MB/s, slower than the
// server's read time-out for a 10 MB upload. Those go over a plain connection instead.
std::optional<Reply> plainLargeRequest(const Call& c) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  // Only bodies of at least 1 MiB (1,048,576 bytes) to this exact host form go this way; nullopt
  // sends everything else, https included, to libcurl.
  if (c.body.size() < (1u << 20) || !c.url.starts_with(prefix)) return std::nullopt;
  const auto slash = c.url.find('/', prefix.size());
  const std::string port = c.url.substr(prefix.size(), slash - prefix.size());
  std::string req = c.method + " " + (slash == std::string::npos ? "/" : c.url.substr(slash)) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + port + "\r\nConnection: close\r\n";
  for (auto& h : c.headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
  Reply r;
  RawConn conn(std::stoi(port));
  if (!conn.ok() || !conn.send(req) || !conn.send(c.body)) {
    // The server may answer and close before taking the whole body (a refused size).
    if (!conn.ok()) {
      r.error = "could not connect";
      return r;
    }
  }
  const std::string raw = conn.readResponse(std::chrono::milliseconds(c.timeoutMs));
  const auto headEnd = raw.find("\r\n\r\n");
  // readResponse() gives an empty string on a time-out or an early close, which ends up here.
  if (headEnd == std::string::npos) {
    r.error = "no answer";
    return r;
  }
  std::string_view head(raw.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes 9 characters and the code 3, so anything shorter than 12 has no status to
  // read.
  if (statusLine.size() < 12) {
    r.error = "bad status line";
    return r;
  }
  r.status = std::stol(std::string(statusLine.substr(9, 3)));
  // The head was cut before its blank line, so the last header has no line break after it: lineEnd
  // becomes npos there and the loop ends once that line is handled.
  while (lineEnd != std::string_view::npos) {
    const auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  r.body = raw.substr(headEnd + 4);
  return r;
}
#endif

}  // namespace

Reply request(const Call& c) {
#ifdef _WIN32
  if (auto r = plainLargeRequest(c)) return *r;
#endif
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
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer never carries.
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (c.sendBody) {
    // libcurl keeps the pointer without copying, so c.body must live until the transfer ends. The
    // explicit size lets a body hold zero bytes or be empty.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (res) curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  if (!c.caPEM.empty()) {
    // The blob struct goes out of scope before the transfer runs; the COPY flag makes libcurl keep
    // its own certificate data.
    curl_blob blob{const_cast<char*>(c.caPEM.data()), c.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode rc = curl_easy_perform(h);
  // A 404 or 500 also counts as CURLE_OK: error is set only when the exchange itself failed.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hdrs);
  curl_slist_free_all(res);
  curl_easy_cleanup(h);
  return r;
}

// Asio's own sockets, so the same client runs on every system the server does; a wait with a
// deadline is an asynchronous read that the I/O context runs for at most that long.
struct RawConn::Conn {
  // Declared before the socket, which uses it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  // Asio reports the end of a connection once; a later read would wait for nothing.
  bool ended = false;
};

// conn_ is set only after connecting succeeds, so every early return leaves it empty, which the
// other methods check for.
RawConn::RawConn(int port, const std::string& from) {
  auto c = std::make_unique<Conn>();
  boost::system::error_code ec;
  c->sock.open(asio::ip::tcp::v4(), ec);
  if (ec) return;
  if (!from.empty()) {
    auto src = asio::ip::make_address_v4(from, ec);
    if (ec) return;
    // Port 0 lets the system pick a free source port; only the address is fixed.
    c->sock.bind({src, 0}, ec);
    if (ec) return;
  }
  c->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  c->sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  conn_ = std::move(c);
}

RawConn::~RawConn() = default;

bool RawConn::halfClose() {
  if (!conn_) return false;
  boost::system::error_code ec;
  conn_->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

bool RawConn::send(const std::string& data) {
  if (!conn_) return false;
  boost::system::error_code ec;
  asio::write(conn_->sock, asio::buffer(data), ec);
  return !ec;
}

// Gives 1 when bytes were added to buf_, 0 when time ran out or there is no connection, and -1
// once the peer has ended or reset it.
int RawConn::receive(std::chrono::milliseconds timeout) {
  if (!conn_) return 0;
  if (conn_->ended) return -1;
  if (timeout.count() <= 0) return 0;
  char tmp[65536];
  bool done = false;
  boost::system::error_code got;
  std::size_t n = 0;
  conn_->sock.async_read_some(asio::buffer(tmp), [&](boost::system::error_code ec, std::size_t len) {
    done = true;
    got = ec;
    n = len;
  });
  // A context that ran out of work stays stopped; without the restart, run_for would return at
  // once on the next call.
  conn_->io.restart();
  conn_->io.run_for(timeout);
  if (!done) {
    // Time is up: the read is given up, and its handler runs before tmp goes.
    boost::system::error_code ec;
    conn_->sock.cancel(ec);
    conn_->io.restart();
    conn_->io.run();
  }
  // A read that completed just before the cancel arrives without this error, so its bytes are
  // still kept below.
  if (got == asio::error::operation_aborted) return 0;
  if (got) {  // ended or reset
    conn_->ended = true;
    return -1;
  }
  buf_.append(tmp, n);
  return 1;
}

// Takes one response off the front of buf_; later bytes stay for the next call. With the blank
// line at 100 and Content-Length 20, it waits for 124 bytes. Without that header, the response
// ends at the blank line.
std::string RawConn::readResponse(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      std::string head = buf_.substr(0, end);
      for (auto p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
        auto line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
        if (line.size() > 15 && equalFold(line.substr(0, 15), "Content-Length:")) len = std::stoul(line.substr(15));
      }
      if (buf_.size() >= end + 4 + len) {
        std::string out = buf_.substr(0, end + 4 + len);
        buf_.erase(0, end + 4 + len);
        return out;
      }
    }
    // Recomputed each round, so a response trickling in can't stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (receive(left) <= 0) return {};
  }
}

// Arriving data doesn't count as closing: it goes to buf_ and the wait continues with the time
// left. A reset does count.
bool RawConn::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = receive(left);
    if (r < 0) return true;
    if (r == 0) return false;
  }
}

}  // namespace hp::server::testing
