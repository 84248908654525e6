#pragma once
// A small HTTP client for the server's tests: libcurl for ordinary requests, raw sockets
// for the cases curl will not produce (slow senders, odd Host headers, idle connections).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hp::server::testing {

struct Reply {
  long status = 0;  // 0: the request failed (see error)
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive
  bool has(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool sendBody = false;
  long timeoutMs = 20000;  // bodies over 1 MiB get more (see request)
  // TLS: a PEM root to trust, and host:port:address entries to resolve names to loopback.
  std::string caPEM;
  std::vector<std::string> resolve;
};

Reply request(const Call& c);
inline Reply get(const std::string& url, std::vector<std::string> headers = {}) {
  Call c;
  c.url = url;
  c.headers = std::move(headers);
  return request(c);
}
inline Reply post(const std::string& url, std::string body, std::vector<std::string> headers = {}) {
  Call c;
  c.method = "POST";
  c.url = url;
  c.body = std::move(body);
  c.sendBody = true;
  c.headers = std::move(headers);
  return request(c);
}

// A raw TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  // From `from` (a loopback address such as "127.0.0.2", standing in for another device);
  // empty: the system's choice.
  explicit RawConn(int port, const std::string& from = {});
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return conn_ != nullptr; }
  bool send(const std::string& data);
  // Ends the sending side only; the answer can still be read.
  bool halfClose();
  // Reads one response (headers and a Content-Length body); empty when the connection ended
  // first or nothing came within `timeout`.
  std::string readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (EOF or reset) within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  struct Conn;
  // Waits up to `timeout` for bytes; 0: nothing came in time, -1: the connection ended.
  int receive(std::chrono::milliseconds timeout);
  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

}  // namespace hp::server::testing
