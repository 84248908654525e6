/*
 * Serves canned answers over real TLS from a background thread, so tests can run an https client
 * against it. The constructor makes a certificate, binds a port the system picks and starts serve,
 * which accepts a connection and passes it to handle. That records the request and replies from
 * the table. The test's thread and the server's thread share the table and the record under one
 * mutex, so answers can be added while the server runs.
 */
#pragma once
// A small HTTPS server on loopback standing in for the stores' image hosts and web APIs:
// one connection at a time, one request per connection, answers from a table the test fills.

#ifdef _WIN32
// Lean: the full <windows.h> brings <wincrypt.h>, whose macros clash with OpenSSL's names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/certificate.h"
#include "core/text.h"

namespace hp::library::testing {

struct Answer {
  int status = 200;
  std::string contentType;  // no header when empty
  std::string body;
  std::string location;  // for redirects
};

struct Seen {
  std::string path;
  std::string userAgent;
};

class HttpsServer {
 public:
  HttpsServer() {
    // The certificate names both localhost, which base() uses, and 127.0.0.1. rootPEM() hands out
    // this same certificate, for a client to install as its root.
    auto [cert, key] = hp::testing::makeCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
    certPEM_ = cert;
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    // The context holds its own references to certificate and key, so the local ones are released
    // here.
    X509_free(x);
    EVP_PKEY_free(k);

#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a{};
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Servers
    // in parallel tests then don't collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last: the thread uses the context and the socket at once. Listening has already
    // begun, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpsServer() {
    // Set before accept is woken, because serve checks it to tell shutdown from a passing accept
    // error.
    stop_ = true;
#ifdef _WIN32
    // Windows wakes a blocked accept only by closing the socket.
    ::closesocket(fd_);
    thread_.join();
    ::WSACleanup();
#else
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the thread has ended, so its number can't be reused
    // while serve might still call accept on it.
    thread_.join();
    ::close(fd_);
#endif
    SSL_CTX_free(ctx_);
  }

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://localhost:<port>"
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& rootPEM() const { return certPEM_; }

  void answer(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    table_[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // seen() takes the lock and returns a copy; locking here as well would deadlock, as the mutex
    // isn't recursive.
    for (auto& s : seen()) out.push_back(s.path);
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
#ifdef _WIN32
      const SOCKET c = ::accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) {
        if (stop_) return;
        continue;
      }
      DWORD tv = 5000;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      // With one thread for all connections, a client that connects and stays silent would block
      // the rest; after five seconds its read fails.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(c));
      // A failed handshake never reaches handle, so a client that rejects the certificate leaves
      // no entry in seen().
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
#ifdef _WIN32
      ::closesocket(c);
#else
      ::close(c);
#endif
      // OpenSSL's error queue belongs to the thread, so leftovers would otherwise carry over to
      // the next connection.
      ERR_clear_error();
    }
  }

  void handle(SSL* ssl) {
    std::string req;
    char buf[4096];
    // Reads until the blank line that ends the headers, or until 64 KiB have arrived. A request
    // body isn't awaited.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    Seen s;
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    // "GET /cover.png HTTP/1.1" gives "/cover.png". A query string stays part of the path, so the
    // table's key must include it.
    s.path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t p = req.find("\r\n"); p != std::string::npos && p + 2 < req.size();) {
      const auto e = req.find("\r\n", p + 2);
      std::string line = req.substr(p + 2, e - p - 2);
      // The name and colon take 11 characters, and position 12 also skips the space after them.
      if (line.size() > 11 && hp::equalFold(std::string_view(line).substr(0, 11), "user-agent:")) s.userAgent = line.substr(12);
      p = e;
    }
    Answer a{404, "text/plain", "no such thing", {}};
    {
      std::lock_guard l(mu_);
      // Recorded before the reply is sent, so a client that has its answer can already find the
      // request in seen(). Unknown paths are recorded too and get the 404.
      seen_.push_back(s);
      if (auto it = table_.find(s.path); it != table_.end()) a = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\n";
    if (!a.contentType.empty()) head += "Content-Type: " + a.contentType + "\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    head += "\r\n";
    const std::string all = head + a.body;
    for (std::size_t off = 0; off < all.size();) {
      // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB. A client
      // that stops reading early ends the loop.
      const int n = SSL_write(ssl, all.data() + off, static_cast<int>(std::min<std::size_t>(all.size() - off, 1 << 20)));
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
#ifdef _WIN32
  SOCKET fd_ = INVALID_SOCKET;
#else
  int fd_ = -1;
#endif
  int port_ = 0;
  std::string certPEM_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> table_;
  std::vector<Seen> seen_;
};

}  // namespace hp::library::testing
