// The only file that includes Boost.Asio/Beast: compile time on small machines matters.
#include "server/listener.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/limits.h"
#include "platform/tcp.h"
#include "server/frame.h"
#include "server/tls_context.h"

namespace hp::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Bytes a request may still carry when we close on it; lingering for a moment lets the
// client read our answer instead of a connection reset.
constexpr auto kLinger = std::chrono::seconds(2);

// The part of a connection that doesn't depend on its stream type, so that one map in the server
// can hold plain and TLS connections alike, count them and ask them to close.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void onShutdown() = 0;
  virtual void forceClose() = 0;

  // For the connection caps. `ip` and `loopback` are set before the connection is counted and
  // never change; `idle` and `idleSince` are written on the connection's strand and read by
  // the accept path; `evicted` is under the server's mutex.
  std::string ip;
  bool loopback = false;
  std::atomic<bool> idle{true};  // no request under way: waiting for the first byte of one
  std::atomic<std::int64_t> idleSince{SteadyClock::now().time_since_epoch().count()};
  bool evicted = false;  // chosen to make room and closing; no longer counted

  // The time is written before the flag: the accept path that sees `idle` set by this call also
  // sees the time that goes with it, and doesn't pick the connection by the start of an earlier
  // pause.
  void markIdle(bool on) {
    if (on) idleSince = SteadyClock::now().time_since_epoch().count();
    idle = on;
  }
};

// Handles kept back from the connection cap for everything else the program holds open.
constexpr std::size_t kReservedHandles = 256;

std::string addressOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool isLoopback(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// RFC 9112 6.3: a request body is framed by Transfer-Encoding only when chunked is its one
// and final coding; anything else can't be told apart from the next request.
bool onlyChunked(const std::vector<std::string>& values) {
  // Counts the codings over all header lines together. "gzip, chunked" gives 2 and is refused, and
  // so are two lines that each say "chunked"; ", chunked" gives 1, as empty items are skipped.
  int codings = 0;
  bool chunked = false;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = equalFold(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// The Date field of answers: formatted once a second per I/O thread, not once per answer.
const std::string& dateNow() {
  thread_local std::int64_t secs = -1;
  thread_local std::string text;
  const auto now = systemNow();
  if (const auto s = unixSeconds(now); s != secs) {
    secs = s;
    text = httpDate(now);
  }
  return text;
}

template <typename N>
void appendNumber(std::string& out, N n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Errors that pass once handles or memory are free again, or that concern just the one client.
// doAccept retries on these and ends serving on the others. ENFILE, the system-wide file table
// being full, is compared by its number.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again;
}

}  // namespace

struct HttpServer::Impl {
  ListenerOptions opts;
  Handler handler;

  // Declared before the I/O context so they outlive every handler it destroys.
  std::mutex mu;
  std::condition_variable cv;
  // Weak, so the map doesn't keep a connection alive: its pending operations do, each by holding a
  // shared pointer to it. An entry goes when the connection closes.
  std::map<std::uint64_t, std::weak_ptr<ConnBase>> conns;
  std::uint64_t nextConn = 1;
  bool shuttingDown = false;
  bool serveEnded = false;
  bool serving = false;
  std::size_t maxConns = 0, maxPerAddress = 0;  // from the options, once sized
  SteadyClock::time_point lastCapWarning{};
  // Parent of every request's context; cancelling it calls off all running requests at once.
  Context base = Context::background().withCancel();
  CertificateFunc certificate;

  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptRetry{acceptStrand};
  std::chrono::milliseconds acceptDelay{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<asio::thread_pool> workers;
  std::vector<std::thread> ioThreads;
  bool stopped = false;

  // The workers are joined first, because a handler that finishes still posts its result to `ioc`.
  // Only then may the context stop and its threads be joined. A handler that ignores its cancelled
  // context holds up destruction here. `workers` is null when setup failed before startThreads.
  ~Impl() {
    if (workers) workers->join();
    guard.reset();
    ioc.stop();
    for (auto& t : ioThreads)
      if (t.joinable()) t.join();
  }

  void startThreads() {
    sizeCaps();
    guard.emplace(asio::make_work_guard(ioc));
    workers = std::make_unique<asio::thread_pool>(std::max(1, opts.workers));
    int io = opts.ioThreads;
    if (io <= 0) io = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 2, 8);
    for (int i = 0; i < io; ++i) ioThreads.emplace_back([this] { ioc.run(); });
  }

  void doAccept();
  // Several paths can end serving, and just the first one reports. The callback runs after `mu` is
  // released, so it may take its time or call something that needs the lock.
  void endServe(Result<void> r) {
    {
      std::lock_guard lk(mu);
      if (serveEnded) return;
      serveEnded = true;
    }
    cv.notify_all();
    if (opts.onServeEnd) opts.onServeEnd(std::move(r));
  }
  // With no cap configured, the cap follows from the handle limit. For 1024 handles and a loopback
  // room of 16, 256 + 16 = 272 are kept back and 752 remain; an eighth of that, 94, is the cap per
  // address. An unknown limit (0) gives 4096, whose eighth of 512 is cut to 128. A tiny limit
  // still leaves 16 for both.
  void sizeCaps() {
    maxConns = opts.maxConnections;
    if (maxConns == 0) {
      const std::size_t handles = platform::OpenHandleLimit();
      const std::size_t keep = kReservedHandles + opts.loopbackRoom;
      maxConns = handles == 0 ? 4096 : (handles > keep + 16 ? handles - keep : 16);
    }
    maxPerAddress = opts.maxConnectionsPerAddress;
    if (maxPerAddress == 0) maxPerAddress = std::clamp<std::size_t>(maxConns / 8, 16, 128);
  }

  // Counts the connection in, making room by closing an idle one when a cap is reached.
  // False when it may not stay: the server is shutting down, or every connection that would
  // have to make room is busy.
  bool registerConn(const std::shared_ptr<ConnBase>& c, std::uint64_t& id) {
    std::shared_ptr<ConnBase> victim;
    bool admitted = true, warn = false;
    {
      std::lock_guard lk(mu);
      if (shuttingDown) return false;
      // The count is made afresh from the map for each new connection, so there are no counters to
      // keep in step. Entries that have expired or were already chosen to make room don't count.
      std::map<std::string, std::vector<std::shared_ptr<ConnBase>>> byAddress;
      std::vector<std::shared_ptr<ConnBase>> local;
      std::size_t remote = 0;
      for (auto& [cid, w] : conns) {
        auto o = w.lock();
        if (!o || o->evicted) continue;
        if (o->loopback) {
          local.push_back(std::move(o));
        } else {
          ++remote;
          byAddress[o->ip].push_back(std::move(o));
        }
      }
      auto oldestIdle = [](const std::vector<std::shared_ptr<ConnBase>>& of) {
        std::shared_ptr<ConnBase> best;
        for (const auto& o : of)
          if (o->idle && (!best || o->idleSince < best->idleSince)) best = o;
        return best;
      };
      // The busiest addresses give way first.
      auto fromBusiest = [&] {
        std::vector<const std::vector<std::shared_ptr<ConnBase>>*> order;
        for (auto& [ip, list] : byAddress) order.push_back(&list);
        std::ranges::sort(order, [](auto* a, auto* b) { return a->size() > b->size(); });
        for (auto* list : order)
          if (auto o = oldestIdle(*list)) return o;
        return std::shared_ptr<ConnBase>();
      };
      if (c->loopback) {
        // Loopback connections may go beyond the cap by `loopbackRoom`, so this machine can still
        // get in when remote clients have filled it: with a cap of 752 and a room of 16, the limit
        // for both together is 768. An idle local connection gives way before a remote one does.
        if (remote + local.size() >= maxConns + opts.loopbackRoom) {
          victim = oldestIdle(local);
          if (!victim) victim = fromBusiest();
          admitted = victim != nullptr;
        }
      } else if (auto& mine = byAddress[c->ip]; mine.size() >= maxPerAddress) {
        // This cap is tested before the overall one, and the address pays with its own oldest idle
        // connection, so one client with many connections doesn't push out the others.
        victim = oldestIdle(mine);
        admitted = victim != nullptr;
        warn = true;
      } else if (remote >= maxConns) {
        victim = fromBusiest();
        admitted = victim != nullptr;
        warn = true;
      }
      if (warn && SteadyClock::now() - lastCapWarning > std::chrono::seconds(10)) {
        lastCapWarning = SteadyClock::now();
      } else {
        warn = false;
      }
      // Marked while the lock is held, because the victim stays in the map until its close has run
      // on its strand. Without the mark, the next arrival would count it again or choose it a
      // second time.
      if (victim) victim->evicted = true;
      if (admitted) {
        id = nextConn++;
        conns.emplace(id, c);
      }
    }
    if (warn)
      opts.log.warn("http: connection limit reached; closing idle connections",
                    {{"addr", c->ip}, {"max", maxConns}, {"perAddress", maxPerAddress}});
    // This just queues the close; the victim takes itself out of the map later, through
    // unregisterConn.
    if (victim) victim->forceClose();
    return admitted;
  }
  void unregisterConn(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      conns.erase(id);
    }
    cv.notify_all();
  }
  // Hands out strong pointers, so the caller can walk the connections without holding `mu`, which
  // a closing connection needs in order to unregister.
  std::vector<std::shared_ptr<ConnBase>> liveConns() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
};

namespace {

using Impl = HttpServer::Impl;

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

 public:
  template <class... Args>
  Conn(Impl& srv, tcp::socket sock, Args&&... args)
      : srv_(srv), stream_(std::move(sock), std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

  // Separate from the constructor because shared_from_this works only once a shared pointer owns
  // the object. `ip` and `loopback` have to be set before registerConn, which sorts the connection
  // by them.
  void start() {
    error_code ec;
    auto ep = lowest().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : formatEndpoint(ep);
    ip = ec ? std::string() : addressOf(ep);
    loopback = !ec && (srv_.opts.fromThisPC ? srv_.opts.fromThisPC(ip) : isLoopback(ep));
    if (!srv_.registerConn(this->shared_from_this(), id_)) {
      // A refused connection was given no id, so close() must not try to unregister one.
      registered_ = false;
      lowest().close(ec);
      return;
    }
    auto local = lowest().local_endpoint(ec);
    localAddr_ = ec ? std::string() : formatEndpoint(local);
    if constexpr (kTLS) {
      // A handshake counts as Idle, so shutdown can drop it without waiting. It has a deadline of
      // its own, and firstRequest starts a new one once it succeeds.
      state_ = State::Idle;
      arm(SteadyClock::now() + srv_.opts.readHeaderTimeout);
      // Handshake failures are not logged: devices that don't trust the certificate yet
      // fail here all the time.
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->close();
        self->firstRequest();
      });
    } else {
      firstRequest();
    }
  }

  // Callable from any thread, as the work is posted to the strand. An idle connection closes at
  // once; a busy one finishes its answer first, and onHandled or onWritten then sees the flag and
  // closes.
  void onShutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->shutdownRequested_ = true;
      if (self->state_ == State::Idle) self->close();
    });
  }
  void forceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  enum class State { Idle, Header, Body, Handling, Writing, Draining, Closed };

  tcp::socket& lowest() {
    if constexpr (kTLS)
      return stream_.next_layer();
    else
      return stream_;
  }

  // --- deadlines: one timer; expiry closes the socket, failing whatever is pending ---
  void arm(SteadyClock::time_point at) {
    // Cancelling a timer can't call back an expiry that is already queued. If the wait of
    // generation 5 has expired and the timer is armed again before its handler runs, the
    // generation is 6 by then and the old handler does nothing.
    ++timerGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), gen = timerGen_](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->close();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void firstRequest() {
    // A new connection gets the header limit for its first request, counted from now.
    state_ = State::Idle;
    markIdle(true);
    connStart_ = SteadyClock::now();
    arm(connStart_ + srv_.opts.readHeaderTimeout);
    firstPending_ = true;
    if (!readPending_) readSome();
  }

  void readSome() {
    // There must never be two reads at once on the stream, as both would write into `buf_`. The
    // flag lets a read started in one state carry on into the next instead of being started again.
    readPending_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(error_code ec, std::size_t n) {
    readPending_ = false;
    if (!ec) buf_.commit(n);
    switch (state_) {
      case State::Idle:
        if (ec) return close();
        readHeader();
        return;
      case State::Handling:
      case State::Writing:
        // The read that watches for the client going away while its request runs; data
        // it got belongs to the next request.
        // A client that has only finished sending (half-closed) may still read the answer,
        // and one that changes something must not see it half done: only requests that
        // change nothing are called off.
        if (ec) {
          peerGone_ = true;
          if (safeMethod_) reqCtx_.cancel();
        }
        return;
      case State::Draining:
        if (ec) return close();
        buf_.consume(buf_.size());
        readSome();
        return;
      default:
        return;
    }
  }

  void readHeader() {
    state_ = State::Header;
    markIdle(false);
    // The first request is timed from the start of the connection, so silence before its first
    // byte counts: with a limit of 10 s and a first byte after 7 s, 3 s remain for the header.
    // Later requests are timed from the moment their first bytes are handled.
    auto start = firstPending_ ? connStart_ : SteadyClock::now();
    firstPending_ = false;
    reqStart_ = start;
    arm(start + srv_.opts.readHeaderTimeout);
    // A Beast parser handles one message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
    // The route's cap is applied once the path is known (onHeader).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onHeader(ec);
    });
  }

  // Compares the category, which takes in all of Beast's HTTP errors. End of stream and partial
  // message are among them but only mean that the client left, so the callers sort those two out
  // and close without an answer.
  static bool isParseError(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category(); }

  void onHeader(error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return reject(431);
      if (isParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return reject(400);
      return close();
    }
    auto& h = parser_->get();
    req_ = Request{};
    resp_ = ResponseWriter{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    req_.header.reserve(16);
    for (auto& f : h) req_.header.add(f.name_string(), f.value());
    req_.remoteAddr = remoteAddr_;
    req_.localAddr = localAddr_;
    req_.tls = kTLS;
    keepAlive_ = parser_->keep_alive();
    closeAfter_ = false;
    peerGone_ = false;

    std::string_view target = req_.target;
    if (target.empty() || target.front() != '/') return reject(400);
    auto q = target.find('?');
    req_.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req_.rawQuery = std::string(target.substr(q + 1));
    auto decoded = percentDecode(req_.rawPath);
    if (!decoded) return reject(400);
    req_.path = std::move(*decoded);
    auto hosts = req_.header.values("Host");
    if (hosts.size() > 1 || (hosts.empty() && h.version() >= 11)) return reject(400);
    if (auto te = req_.header.values("Transfer-Encoding"); !te.empty() && !onlyChunked(te)) return reject(400);

    // Most requests carry no body, and finding the route's cap is a route-table walk.
    if (parser_->is_done()) return dispatch();
    auto limit = srv_.opts.bodyLimit ? srv_.opts.bodyLimit(req_.method, req_.path) : bodyLimitFor(req_.method, req_.path);
    limit_ = limit;
    auto len = parser_->content_length();
    if (len && *len > limit) {
      // Not worth reading: the handler sees the cap error, the connection closes after.
      req_.bodyTooLarge = true;
      closeAfter_ = true;
      return dispatch();
    }
    if (equalFold(req_.header.get("Expect"), "100-continue") && buf_.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      state_ = State::Body;
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (state_ == State::Closed) return;
    state_ = State::Body;
    // Counted from the start of the request and not from here, so header and body share one
    // `readTimeout`.
    arm(reqStart_ + srv_.opts.readTimeout);
    parser_->body_limit(limit_);
    bhttp::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onBody(ec);
    });
  }

  void onBody(error_code ec) {
    if (state_ == State::Closed) return;
    if (ec == bhttp::error::body_limit) {
      // The handler still runs and can answer, but with an empty body and this flag. The rest of
      // the body was never read and would be taken for the next request, so the connection can't
      // be kept.
      req_.bodyTooLarge = true;
      closeAfter_ = true;
      return dispatch();
    }
    if (ec) {
      if (isParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return reject(400);
      return close();
    }
    req_.body = std::move(parser_->get().body());
    dispatch();
  }

  // An answer the listener gives on its own (malformed requests); the connection closes.
  void reject(int status) {
    // Drops whatever the answer held before. `isHead_` is cleared below for the same reason: it
    // may still be set from the previous request on this connection, and the error text would then
    // not be sent.
    resp_ = ResponseWriter{};
    writePlain(resp_, status, fmt::format("{} {}", status, statusText(status)));
    keepAlive_ = false;
    closeAfter_ = true;
    isHead_ = false;
    writeResponse();
  }

  void dispatch() {
    state_ = State::Handling;
    disarm();
    isHead_ = req_.method == "HEAD";
    safeMethod_ = isHead_ || req_.method == "GET" || req_.method == "OPTIONS";
    // Each request's context hangs off its connection's, which hangs off the server's: a
    // shutdown still reaches every request, and no request takes the server-wide one's lock.
    if (!connCtxMade_) {
      connCtx_ = srv_.base.withCancel();
      connCtxMade_ = true;
    }
    reqCtx_ = connCtx_.withCancel();
    req_.ctx = reqCtx_;
    if (buf_.size() == 0 && !readPending_ && !closeAfter_) readSome();
    auto self = this->shared_from_this();
    asio::post(*srv_.workers, [self] {
      bool abort = false;
      try {
        self->srv_.handler(self->resp_, self->req_);
      } catch (const AbortHandler&) {
        abort = true;
      } catch (const std::exception& e) {
        self->srv_.opts.log.error("panic serving request", {{"path", self->req_.path}, {"panic", e.what()}});
        abort = true;
      } catch (...) {
        self->srv_.opts.log.error("panic serving request", {{"path", self->req_.path}, {"panic", "unknown"}});
        abort = true;
      }
      asio::post(self->stream_.get_executor(), [self, abort] { self->onHandled(abort); });
    });
  }

  void onHandled(bool abort) {
    // Has to be read before the cancel on the next line, after which every request would look
    // called off.
    const bool calledOff = reqCtx_.done();
    reqCtx_.cancel();
    if (state_ == State::Closed) return;
    if (abort) return close();
    if (!resp_.headerWritten()) {
      // Nothing written is no answer: a request that was called off gets none, and one that
      // simply failed must not go out as the default 200.
      if (calledOff) return close();
      srv_.opts.log.error("http: the handler wrote no answer", {{"method", req_.method}, {"path", req_.path}});
      resp_ = ResponseWriter{};
      writePlain(resp_, 500, "500 Internal Server Error");
    }
    if (shutdownRequested_ || !keepAlive_ || peerGone_) closeAfter_ = true;
    writeResponse();
  }

  void writeResponse() {
    state_ = State::Writing;
    // Idle from here on, as the client sees it: it may ask again the moment the answer lands.
    if (!closeAfter_) markIdle(true);
    int status = resp_.status();
    std::string_view body = resp_.body();
    head_.clear();
    head_ += "HTTP/1.1 ";
    appendNumber(head_, status);
    head_ += ' ';
    head_ += statusText(status);
    head_ += "\r\n";
    const auto& hdr = resp_.header();
    bool hasDate = false;
    for (auto& [k, v] : hdr.fields()) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Connection") || equalFold(k, "Transfer-Encoding")) continue;
      if (equalFold(k, "Date")) hasDate = true;
      // Header injection is impossible from here: line breaks in a value are dropped.
      head_ += k;
      head_ += ": ";
      if (v.find_first_of("\r\n") == std::string::npos) {
        head_ += v;
      } else {
        for (char c : v)
          if (c != '\r' && c != '\n') head_ += c;
      }
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += dateNow();
      head_ += "\r\n";
    }
    bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!noBody) {
      head_ += "Content-Length: ";
      appendNumber(head_, body.size());
      head_ += "\r\n";
    }
    if (noBody || isHead_) body = {};
    if (closeAfter_) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    arm(SteadyClock::now() + srv_.opts.writeTimeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) return close();
    resp_ = ResponseWriter{};
    req_ = Request{};
    parser_.reset();
    if (closeAfter_) return drain();
    // The client may have left, or shutdown may have begun, during the write, after onHandled had
    // made its choice.
    if (peerGone_ || shutdownRequested_) return close();
    // The next request arrived early and is read from the buffer. No read can be pending at this
    // point, since the watch read either brought these bytes or was never started.
    if (buf_.size() > 0) return readHeader();
    state_ = State::Idle;
    arm(SteadyClock::now() + srv_.opts.idleTimeout);
    // A watch read that is still pending simply becomes the wait for the next request: onRead
    // finds the state Idle and goes on to the header.
    if (!readPending_) readSome();
  }

  void drain() {
    state_ = State::Draining;
    error_code ec;
    // Closes only the sending side, so the client sees the end of the answer while its remaining
    // bytes are still read and thrown away. The deadline below isn't renewed by those reads, so a
    // client that keeps sending is cut off all the same.
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(SteadyClock::now() + kLinger);
    buf_.consume(buf_.size());
    if (!readPending_) readSome();
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    disarm();
    error_code ec;
    lowest().close(ec);
    reqCtx_.cancel();
    connCtx_.cancel();
    if (registered_) srv_.unregisterConn(id_);
  }

  Impl& srv_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::uint64_t id_ = 0;
  bool registered_ = true;
  std::uint64_t timerGen_ = 0;
  State state_ = State::Idle;
  std::string remoteAddr_;
  std::string localAddr_;
  SteadyClock::time_point connStart_{}, reqStart_{};
  bool firstPending_ = false;
  bool readPending_ = false;
  bool peerGone_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool shutdownRequested_ = false;
  bool isHead_ = false;
  bool safeMethod_ = false;
  std::size_t limit_ = 0;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  ResponseWriter resp_;
  Context connCtx_ = Context::background();
  bool connCtxMade_ = false;
  Context reqCtx_ = Context::background();
  std::string head_;
};

}  // namespace

// Keeps one accept pending at a time, each completion starting the next. Every socket gets a
// strand of its own, so connections run side by side while each stays in order.
void HttpServer::Impl::doAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      bool closing;
      {
        std::lock_guard lk(mu);
        closing = shuttingDown;
      }
      if (closing || !acceptor.is_open()) return endServe(ok());
      if (temporaryAcceptError(ec)) {
        // The pause doubles with each failure in a row: 5, 10, 20 and so on to 640 ms, then 1000
        // ms. A successful accept sets it back to zero. Without a pause, running out of handles
        // would make this loop spin.
        acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
        opts.log.warn("http: accept failed; retrying", {{"err", ec.message()}});
        acceptRetry.expires_after(acceptDelay);
        acceptRetry.async_wait([this](error_code ec) {
          if (ec || !acceptor.is_open()) return endServe(ok());
          doAccept();
        });
        return;
      }
      // An error that waiting won't cure ends serving and is reported through endServe.
      // Connections already accepted carry on.
      error_code ignored;
      acceptor.close(ignored);
      return endServe(fail(Error(fmt::format("http: accept: {}", ec.message()))));
    }
    acceptDelay = std::chrono::milliseconds(0);
    error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    if (ssl) {
      auto c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(*this, std::move(sock), *ssl);
      c->start();
    } else {
      auto c = std::make_shared<Conn<tcp::socket>>(*this, std::move(sock));
      c->start();
    }
    doAccept();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
Result<std::unique_ptr<HttpServer::Impl>> newImpl(Handler handler, ListenerOptions opts) {
  auto impl = std::make_unique<HttpServer::Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  if (impl->opts.certificate) {
    impl->certificate = impl->opts.certificate;
    // The context is given the address of this member, which stays the same while the unique_ptr
    // around Impl is moved.
    auto ctx = detail::newServerContext(&impl->certificate);
    if (!ctx) return fail(ctx.error());
    try {
      impl->ssl.emplace(*ctx);  // takes ownership
    } catch (const std::exception& e) {
      SSL_CTX_free(*ctx);
      return failf("tls: {}", e.what());
    }
  }
  return impl;
}
}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view addr, Handler handler, ListenerOptions opts) {
  // One way to open a listening socket for the whole program: the platform's.
  auto sock = platform::ListeningSocket::Listen(addr);
  if (!sock) {
    if (is(sock.error(), platform::ErrPortInUse)) return wrap(sock.error(), fmt::format("listen on {}", addr));
    return fail(sock.error());
  }
  auto srv = fromSocket(sock->native(), std::move(handler), std::move(opts));
  if (srv) sock->release();  // the server owns it now
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::fromSocket(std::intptr_t nativeSocket, Handler handler,
                                                           ListenerOptions opts) {
  HP_TRY(auto impl, newImpl(std::move(handler), std::move(opts)));
  auto& acc = impl->acceptor;
  const auto native = static_cast<tcp::acceptor::native_handle_type>(nativeSocket);
  // The family is learnt before Asio takes the socket: on Windows the acceptor makes each
  // accepted socket of its own family up front, and taking a socket back from it to change
  // the family is not possible everywhere (Wine refuses).
  tcp::endpoint local;
  std::size_t len = local.capacity();
  error_code ec;
  if (asio::detail::socket_ops::getsockname(native, local.data(), &len, ec) != 0 || len > local.capacity())
    return failf("listener: adopt socket: {}", ec ? ec.message() : "no address");
  local.resize(len);
  acc.assign(local.protocol(), native, ec);
  if (ec) return failf("listener: adopt socket: {}", ec.message());
  impl->startThreads();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  bool needStop;
  {
    std::lock_guard lk(impl_->mu);
    needStop = !impl_->shuttingDown;
  }
  // No time to finish: connections still open are cut, as the context has run out from the start.
  if (needStop) (void)shutdown(Context::background().withTimeout(std::chrono::milliseconds(0)));
}

// Returns at once; accepting goes on in the I/O threads and its end is reported through
// `onServeEnd`. A second call, or one after shutdown, does nothing.
void HttpServer::serve() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->serving || impl_->shuttingDown) return;
    impl_->serving = true;
  }
  asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->doAccept(); });
}

// The port really bound, which matters when the system was left to choose one. It is 0 once the
// listener is closed.
int HttpServer::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string HttpServer::addr() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

bool HttpServer::allInterfaces() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return !ec && ep.address().is_unspecified();
}

Result<void> HttpServer::shutdown(const Context& ctx) {
  auto& s = *impl_;
  bool wasServing;
  {
    std::lock_guard lk(s.mu);
    // Set before the connections are collected below. registerConn checks it under the same lock,
    // so a connection either got into the map earlier and is found there, or is refused.
    s.shuttingDown = true;
    wasServing = s.serving;
  }
  std::promise<void> closed;
  auto closedF = closed.get_future();
  // The acceptor is used on its strand, so it is closed there while this thread waits. That needs
  // an I/O thread free to run it: calling shutdown from the only one would never return.
  asio::post(s.acceptStrand, [&s, &closed] {
    error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
    closed.set_value();
  });
  closedF.wait();
  // If serve() never ran, there is no accept whose failure could report the end, and the wait
  // below would last until the context is done.
  if (!wasServing) s.endServe(ok());
  for (auto& c : s.liveConns()) c->onShutdown();

  {
    CancelHook hook(ctx, [&s] {
      // Taking the lock before the signal keeps it from falling between the waiter's check of the
      // context and its going to sleep, where it would be lost.
      std::lock_guard lk(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return (s.conns.empty() && s.serveEnded) || ctx.done(); });
    if (s.conns.empty() && s.serveEnded) return ok();
  }
  // Out of time: cut what is left. The closes are queued before the cancellation so that
  // no handler that returns because of it gets its answer out.
  for (auto& c : s.liveConns()) c->forceClose();
  s.base.cancel();
  {
    std::unique_lock lk(s.mu);
    // Waits for the sockets to be closed, not for handlers to return, and for 5 s at most. The
    // result is an error even if all of them close in time, because the requests were cut short.
    s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.conns.empty(); });
  }
  Error err = ctx.err();
  return fail(err.message().empty() ? ErrDeadlineExceeded : err);
}

}  // namespace hp::server
