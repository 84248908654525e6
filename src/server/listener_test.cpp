// The listener itself: TLS with a per-handshake certificate, graceful shutdown, slow and
// idle clients, keep-alive, clients that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/testing/certificate.h"
#include "platform/tcp.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

using hp::testing::makeCertificate;

Handler hello() {
  return [](ResponseWriter& w, Request&) { writeJSON(w, 200, {{"hello", "world"}}); };
}

std::unique_ptr<HttpServer> startServer(Handler h, ListenerOptions o = {}) {
  auto s = HttpServer::listen("127.0.0.1:0", std::move(h), std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  (*s)->serve();
  return std::move(*s);
}

TEST(Listener, TLSUsesTheCallbacksCertificateAndSetsHSTS) {
  auto [certPEM, keyPEM] = makeCertificate("pc-7.hp.example.net");
  auto cert = loadCertificate(certPEM, keyPEM);
  ASSERT_TRUE(cert) << cert.error().message();
  auto [otherCert, otherKey] = makeCertificate("pc-7.hp.example.net");
  EXPECT_FALSE(loadCertificate(certPEM, otherKey));  // a key that does not belong is refused

  std::mutex mu;
  std::vector<std::string> asked;
  ListenerOptions o;
  o.certificate = [&, c = *cert](const std::string& serverName) -> Result<std::shared_ptr<const TlsCertificate>> {
    std::lock_guard lk(mu);
    asked.push_back(serverName);
    if (serverName == "unknown.hp.example.net") return fail("no certificate for that name");
    return c;
  };
  struct Secure : SecureAddress {
    std::string URL() const override { return "https://pc-7.hp.example.net:8443"; }
    secure::Status Status() const override { return {}; }
    Result<void> SetEnabled(const Context&, bool) override { return ok(); }
  } secure;
  ServerOptions so;
  so.hostName = "MyPC";
  so.secure = &secure;
  auto srv = Server::New(so);
  auto https = startServer(srv->Handler(), o);
  ASSERT_TRUE(https);
  auto port = std::to_string(https->port());

  testing::Call c;
  c.url = "https://pc-7.hp.example.net:" + port + "/api/none";
  c.caPEM = certPEM;
  c.resolve = {"pc-7.hp.example.net:" + port + ":127.0.0.1", "unknown.hp.example.net:" + port + ":127.0.0.1"};
  auto r = testing::request(c);
  ASSERT_EQ(r.status, 404) << r.error;  // the API catch-all, reached over a verified TLS connection
  EXPECT_EQ(r.header("Strict-Transport-Security"), "max-age=31536000");

  c.url = "https://unknown.hp.example.net:" + port + "/";
  r = testing::request(c);
  EXPECT_EQ(r.status, 0);  // that handshake failed ...
  c.url = "https://pc-7.hp.example.net:" + port + "/api/none";
  EXPECT_EQ(testing::request(c).status, 404);  // ... and only that one
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"pc-7.hp.example.net", "unknown.hp.example.net", "pc-7.hp.example.net"}));
}

TEST(Listener, GracefulShutdownFinishesInFlightRequestsUntilTheDeadline) {
  struct Case {
    std::chrono::milliseconds work, deadline;
    bool finishes;
  } cases[] = {{300ms, 10s, true}, {60s, 300ms, false}};
  for (auto c : cases) {
    std::promise<void> started;
    std::promise<bool> handlerCancelled;  // set when the handler returns
    Result<void> served = fail("not ended");
    std::promise<void> ended;
    ListenerOptions o;
    o.onServeEnd = [&](Result<void> r) {
      served = r;
      ended.set_value();
    };
    auto http = startServer(
        [&, c](ResponseWriter& w, Request& r) {
          started.set_value();
          bool cancelled = !r.ctx.sleep(c.work);
          w.write("done");
          handlerCancelled.set_value(cancelled);
        },
        o);
    ASSERT_TRUE(http);
    int port = http->port();
    auto reply = std::async(std::launch::async, [&] { return testing::get("http://127.0.0.1:" + std::to_string(port) + "/"); });
    started.get_future().wait();

    auto shut = http->shutdown(Context::background().withTimeout(c.deadline));
    auto r = reply.get();
    if (c.finishes) {
      EXPECT_TRUE(shut) << shut.error().message();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "done");
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_FALSE(handlerCancelled.get_future().get());
    } else {
      ASSERT_FALSE(shut);
      EXPECT_TRUE(is(shut.error(), ErrDeadlineExceeded));
      EXPECT_EQ(r.status, 0);  // cut off without an answer
      EXPECT_TRUE(handlerCancelled.get_future().get());  // its context was cancelled
    }
    ended.get_future().wait();
    EXPECT_TRUE(served);  // an orderly end, not a failure
    EXPECT_FALSE(RawConn(port).ok() && RawConn(port).send("GET / HTTP/1.1\r\nHost: a\r\n\r\n") &&
                 !RawConn(port).readResponse(1s).empty());  // no longer accepting
  }
}

TEST(Listener, SlowHeadersAreCutOff) {
  ListenerOptions o;
  o.readHeaderTimeout = 500ms;
  auto http = startServer(hello(), o);
  ASSERT_TRUE(http);
  RawConn slow(http->port());
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool cut = false;
  for (char ch : req) {
    if (!slow.send(std::string(1, ch)) || slow.closedWithin(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut || slow.closedWithin(5s));
  EXPECT_TRUE(slow.readResponse(100ms).empty());  // never answered
  EXPECT_EQ(testing::get("http://127.0.0.1:" + std::to_string(http->port()) + "/").status, 200);
}

TEST(Listener, IdleKeepAliveConnectionsDoNotBlockNewRequests) {
  ListenerOptions o;
  o.workers = 4;
  auto http = startServer(hello(), o);
  ASSERT_TRUE(http);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawConn>(http->port());
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(c->readResponse().starts_with("HTTP/1.1 200 ")) << i;
    idle.push_back(std::move(c));
  }
  auto r = testing::get("http://127.0.0.1:" + std::to_string(http->port()) + "/");
  EXPECT_EQ(r.status, 200);
  // The idle ones are still usable.
  ASSERT_TRUE(idle[0]->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(idle[0]->readResponse().starts_with("HTTP/1.1 200 "));
}

TEST(Listener, IdleConnectionsCloseAfterTheIdleLimit) {
  ListenerOptions o;
  o.idleTimeout = 300ms;
  auto http = startServer(hello(), o);
  ASSERT_TRUE(http);
  RawConn c(http->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_FALSE(c.readResponse().empty());
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST(Listener, KeepAlivePipeliningAndHead) {
  std::atomic<int> calls{0};
  auto http = startServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write("path=" + r.path);
  });
  ASSERT_TRUE(http);
  RawConn c(http->port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nHEAD /two HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto first = c.readResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\npath=/one")) << first;
  // HEAD: the length of the body it would have had, and no body.
  ASSERT_TRUE(c.send("GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto all = c.readResponse();
  EXPECT_NE(all.find("Content-Length: 9\r\n"), std::string::npos) << all;
  auto third = c.readResponse();
  EXPECT_TRUE(third.ends_with("path=/three")) << third;
  EXPECT_NE(third.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_EQ(calls, 3);
}

TEST(Listener, MalformedRequestsGet400AndTheConnectionCloses) {
  auto http = startServer(hello());
  ASSERT_TRUE(http);
  for (std::string bad : {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", "GET http://x/ HTTP/1.1\r\nHost: a\r\n\r\n",
                          "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                          "NOT HTTP AT ALL\r\n\r\n"}) {
    RawConn c(http->port());
    ASSERT_TRUE(c.send(bad));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 400 ")) << bad;
    EXPECT_TRUE(c.closedWithin(5s)) << bad;
  }
}

TEST(Listener, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<void> started, cancelled;
  auto http = startServer([&](ResponseWriter& w, Request& r) {
    started.set_value();
    if (!r.ctx.sleep(30s)) cancelled.set_value();
  });
  ASSERT_TRUE(http);
  {
    RawConn c(http->port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    started.get_future().wait();
  }
  EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
}

// RFC 9112 6.3: only a lone, final "chunked" frames a request body; anything else would let
// the body be read as the next request.
TEST(Listener, TransferEncodingOtherThanChunkedIsRefused) {
  std::atomic<int> calls{0};
  auto http = startServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write("body=" + r.body);
  });
  ASSERT_TRUE(http);
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  for (std::string te : {"gzip", "identity", "xchunked", "chunked, identity", "chunked, chunked", "gzip, chunked", ","}) {
    RawConn c(http->port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + te + "\r\n\r\n" + chunkedBody +
                       "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 400 ")) << te;
    EXPECT_TRUE(c.closedWithin(5s)) << te;
  }
  EXPECT_EQ(calls, 0);
  RawConn c(http->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunkedBody));
  EXPECT_TRUE(c.readResponse().ends_with("body=hello"));
}

// A client that sends its request and closes its sending side gets a whole answer or none:
// never the default 200 of a handler that gave up, and a change is made or refused as a whole.
TEST(Listener, HalfClosedClientsGetAWholeAnswerOrNone) {
  std::atomic<int> made{0};
  auto http = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/list") {  // gives up without a word when called off, as handlers do
      if (!r.ctx.sleep(500ms)) return;
      return w.write("[]");
    }
    if (r.path == "/make") {
      (void)r.ctx.sleep(500ms);
      if (r.ctx.done()) return;
      ++made;
      w.writeHeader(201);
      return w.write("made");
    }
    // "/forgot": a handler that returns without answering, a fault of ours.
  });
  ASSERT_TRUE(http);
  struct Case {
    std::string request;
    std::string want;  // the whole answer's start and end
    bool mayBeNone;    // a request that changes nothing may be called off, with no answer
  } cases[] = {
      {"GET /list HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 |[]", true},
      {"POST /make HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 201 |made", false},
      {"POST /forgot HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 500 |", false},
  };
  for (const auto& c : cases) {
    RawConn conn(http->port());
    ASSERT_TRUE(conn.send(c.request));
    ASSERT_TRUE(conn.halfClose());
    auto answer = conn.readResponse();
    const auto bar = c.want.find('|');
    if (answer.empty())
      EXPECT_TRUE(c.mayBeNone) << c.request;
    else
      EXPECT_TRUE(answer.starts_with(c.want.substr(0, bar)) && answer.ends_with(c.want.substr(bar + 1))) << c.request << answer;
    EXPECT_TRUE(conn.closedWithin(5s)) << c.request;
  }
  EXPECT_EQ(made, 1);
}

// Per-address and total caps: the oldest idle connection of the busiest address makes room,
// a device whose connections are all busy gets no more, other devices and the PC itself are
// still served.
TEST(Listener, ConnectionCapsCloseTheOldestIdleConnectionFirst) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  ListenerOptions o;
  o.maxConnections = 8;
  o.maxConnectionsPerAddress = 4;
  o.loopbackRoom = 2;
  o.workers = 8;
  o.fromThisPC = [](std::string_view ip) { return ip == "127.0.0.1"; };
  auto http = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      released.wait();
    }
    w.write("ok");
  }, o);
  ASSERT_TRUE(http);
  const int port = http->port();
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  auto served = [&](RawConn& c) { return c.send(get) && c.readResponse().starts_with("HTTP/1.1 200 "); };

  // A device with four idle connections; a fifth pushes out its oldest.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
    ASSERT_TRUE(served(*idle.back())) << i;
  }
  RawConn fifth(port, "127.0.0.2");
  ASSERT_TRUE(served(fifth));
  EXPECT_TRUE(idle[0]->closedWithin(5s));
  EXPECT_TRUE(served(*idle[1])) << "only the oldest went";

  // A device whose four connections are all busy gets no fifth.
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConn>(port, "127.0.0.3"));
    ASSERT_TRUE(busy.back()->send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int i = 0; i < 1000 && blocked < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 4);
  RawConn refused(port, "127.0.0.3");
  EXPECT_TRUE(refused.closedWithin(5s));

  // All eight places are taken now; another device gets one of the idle ones of .2, never a
  // busy one of .3.
  RawConn other(port, "127.0.0.4");
  EXPECT_TRUE(served(other));
  // The PC itself always has room.
  RawConn pc(port, "127.0.0.1");
  EXPECT_TRUE(served(pc));

  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b->readResponse().starts_with("HTTP/1.1 200 "));
}

// The program binds first (to report a taken port early) and hands the socket over.
TEST(Listener, AdoptsAnOpenListeningSocket) {
  auto sock = platform::ListeningSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(sock) << sock.error().message();
  auto http = HttpServer::fromSocket(sock->native(), hello(), {});
  ASSERT_TRUE(http) << http.error().message();
  sock->release();
  (*http)->serve();
  EXPECT_FALSE((*http)->allInterfaces());
  EXPECT_EQ((*http)->addr(), "127.0.0.1:" + std::to_string((*http)->port()));
  auto r = testing::get("http://127.0.0.1:" + std::to_string((*http)->port()) + "/");
  EXPECT_EQ(r.body, "{\"hello\":\"world\"}\n");
}

// The program's default: every interface, which is an IPv6 socket taking IPv4 too where the
// system has IPv6; devices reach it over either.
TEST(Listener, EveryInterface) {
  auto http = HttpServer::listen(":0", hello(), {});
  ASSERT_TRUE(http) << http.error().message();
  (*http)->serve();
  EXPECT_TRUE((*http)->allInterfaces());
  EXPECT_EQ(testing::get("http://127.0.0.1:" + std::to_string((*http)->port()) + "/").status, 200);
  RawConn raw((*http)->port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(raw.readResponse().starts_with("HTTP/1.1 200 "));
}

TEST(Listener, ListenErrors) {
  auto first = HttpServer::listen("127.0.0.1:0", hello(), {});
  ASSERT_TRUE(first);
  auto taken = HttpServer::listen("127.0.0.1:" + std::to_string((*first)->port()), hello(), {});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("listen on 127.0.0.1:")) << taken.error().message();
  for (auto bad : {"8770", "127.0.0.1:http", "no.such.host.invalid:80", "127.0.0.1:70000"})
    EXPECT_FALSE(HttpServer::listen(bad, hello(), {})) << bad;
}

}  // namespace
}  // namespace hp::server
