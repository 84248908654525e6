#pragma once
// The HTTP/1.1 listener: keep-alive, the four time limits, per-route body caps enforced
// while reading, handlers on a worker pool off the I/O threads, optional TLS with a
// per-handshake certificate, and a graceful shutdown. Boost.Asio stays in listener.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "server/http.h"
#include "server/tls.h"

namespace hp::server {

// How many body bytes a request may carry, from its method and (decoded) path.
using BodyLimitFunc = std::function<std::size_t(std::string_view method, std::string_view path)>;

struct ListenerOptions {
  // From the first byte of a request (or the connection's start) to the end of its headers.
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  // Writing one response.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Waiting for the next request on a kept-alive connection. Browsers open a new connection
  // cheaply; an idle one held for minutes only helps someone hoarding connections.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(15)};
  // Open connections at once, from all addresses but the PC's own (0: sized from the
  // process's open-handle limit, leaving room for the database, FFmpeg's pipes and the
  // stream), and from any one address (0: an eighth of that, between 16 and 128). At a cap
  // the oldest idle connection of the busiest address makes room; with none idle the new
  // connection is closed at once. The PC itself (loopback) always has `loopbackRoom` more.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = 0;
  std::size_t loopbackRoom = 32;
  // Which client addresses are the PC itself; unset: the loopback addresses. (Tests use
  // other loopback addresses as stand-ins for devices on the network.)
  std::function<bool(std::string_view ip)> fromThisPC;
  // Defaults to the frame's rule (bodyLimitFor in frame.h): the cap column of the route.
  BodyLimitFunc bodyLimit;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Threads that read requests and write answers (0: half the machine's cores, between 2
  // and 8). Every request passes through them twice, so two of them cap a many-core PC
  // well below what its handlers could answer.
  int ioThreads = 0;
  // Handlers block (password hashing, the database, ICE gathering), so they get threads
  // of their own.
  int workers = 32;
  Logger log;
  // Set: the listener speaks TLS (1.2 or later) and asks this for every handshake.
  CertificateFunc certificate;
  // Called once, on a listener thread, when serving ends: success after Shutdown, the
  // error when the accept loop failed on its own.
  std::function<void(Result<void>)> onServeEnd;
};

class HttpServer {
 public:
  // Listens on "host:port", ":port", "[v6]:port" (port 0 picks one).
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view addr, Handler handler, ListenerOptions opts);
  // Takes over a socket that is already bound and listening (it is closed with the server;
  // when this fails, it stays the caller's).
  static Result<std::unique_ptr<HttpServer>> fromSocket(std::intptr_t nativeSocket, Handler handler,
                                                        ListenerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting in the background; returns at once.
  void serve();
  int port() const;
  // "127.0.0.1:8770", "[::]:8770"
  std::string addr() const;
  // True when the bound address is the unspecified one (all interfaces).
  bool allInterfaces() const;

  // Stops accepting, closes idle connections and lets running requests finish; when `ctx`
  // ends first, cancels the requests still running, closes every connection and returns
  // ctx's error.
  Result<void> shutdown(const Context& ctx);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hp::server
