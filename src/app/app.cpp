#include "app/app.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "keystore/keystore.h"

namespace hp::app {
namespace fs = std::filesystem;

std::string UserAgent() { return "hearthplay/" + std::string(Version); }

void Completion::put(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<Error> Completion::wait(const Context& ctx, bool* ended) {
  // Wake when either the serve loop ends or the context does.
  CancelHook hook(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_ || ctx.done(); });
  if (ended) *ended = ended_;
  return ended_ ? err_ : std::nullopt;
}

bool Completion::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

namespace {

// Creates every missing folder of `dir` with mode 0700.
Result<void> makeDataDir(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errnoError("create data folder: mkdir " + partial.string(), errno));
  }
  if (!fs::is_directory(dir, ec)) return fail("create data folder: " + dir.string() + " is not a folder");
  return ok();
}

struct Listener {
  int fd = -1;
  int port = 0;
  std::string boundHost;  // empty when listening on every interface
  std::string addr;       // the actual address, for the log
};

std::string ipText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

Result<Listener> listenTCP(const std::string& addr) {
  HP_TRY(HostPort hp, splitHostPort(addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = hp.host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && hp.host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return failf("listen on {}: {}", addr, gai_strerror(rc));
  Error lastErr("no usable address");
  bool inUse = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errnoError("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && hp.host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) inUse = true;
      lastErr = errnoError("bind", e);
      continue;
    }
    ::freeaddrinfo(res);
    Listener l;
    l.fd = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    l.port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    std::string ip = ipText(ss);
    bool unspecified = ip == "0.0.0.0" || ip == "::";
    if (!unspecified) l.boundHost = ip;
    l.addr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(l.port);
    return l;
  }
  ::freeaddrinfo(res);
  if (inUse) return fail(ErrPortInUse.withSuffix(addr));
  return fail(lastErr.wrap("listen on " + addr));
}

}  // namespace

namespace {

// Expired sessions go at start and then every hour.
void pruneSessions(const Context& ctx, auth::Service& auth, const Logger& log) {
  do {
    if (auto r = auth.PruneSessions(ctx); !r && !ctx.done())
      log.warn("pruning expired sessions failed", {{"err", r.error()}});
  } while (ctx.sleep(std::chrono::hours(1)));
}

}  // namespace

Result<std::unique_ptr<App>> App::Start(Config cfg) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  const Logger& log = a->cfg_.Log;

  HP_CHECK(makeDataDir(a->cfg_.DataDir));

  HP_TRY(keystore::Key key, keystore::Load(a->cfg_.DataDir));
  auto v = vault::Vault::New(key, vault::DefaultParams);
  std::fill(key.begin(), key.end(), 0);
  if (!v) return fail(v.error());
  a->vault_ = std::make_unique<vault::Vault>(std::move(*v));

  a->appCtx_ = Context::background().withCancel();
  // Every way out from here releases what was taken: the destructor cancels the context,
  // closes the listener and the database.
  auto st = store::Store::Open(a->appCtx_, a->cfg_.DataDir);
  if (!st) return fail(st.error());
  a->store_ = std::make_unique<store::Store>(std::move(*st));

  HP_TRY(a->auth_, auth::Service::New(*a->store_, *a->vault_));

  auto web = server::embeddedWebFiles();

  HP_TRY(Listener l, listenTCP(a->cfg_.Addr));

  a->library_ = library::Service::New(*a->store_, a->cfg_.DataDir, log, UserAgent());
  stream::Manager::Options mo;
  mo.dataDir = a->cfg_.DataDir;
  mo.log = log;
  mo.plat = stream::hostPlatform(log);
  mo.peers = stream::webrtcPeers(log);
  a->stream_ = std::make_unique<stream::Manager>(std::move(mo));
  a->settings_ = std::make_unique<settings::Service>(
      std::make_shared<settings::StorageOf<store::Store>>(*a->store_), a->cfg_.Name);

  a->startedAt_ = systemNow();
  server::ListenerOptions lo;
  lo.log = log;
  lo.onServeEnd = [app = a.get()](Result<void> r) {
    app->completion_.put(r ? std::nullopt : std::optional<Error>(r.error()));
  };
  server::ServerOptions so;
  so.settings = a->settings_.get();
  so.presence = &a->presence_;
  so.auth = a->auth_.get();
  so.library = a->library_.get();
  so.stream = a->stream_.get();
  so.version = std::string(Version);
  so.web = web;
  so.log = log;
  so.urls = [app = a.get()] { return app->networkURLs(); };
  so.bg = a->appCtx_;
  a->web_ = server::Server::New(std::move(so));
  auto http = server::HttpServer::fromSocket(l.fd, a->web_->Handler(), std::move(lo));
  if (!http) {
    ::close(l.fd);
    return fail(http.error());
  }
  a->http_ = std::move(*http);
  a->port_ = l.port;
  a->boundHost_ = l.boundHost;
  a->listenAddr_ = l.addr;

  // The setup code exists before the first request can ask for it.
  (void)a->web_->SetupCode(a->appCtx_);

  a->startLoop([auth = a->auth_.get(), log](const Context& ctx) { pruneSessions(ctx, *auth, log); });
  a->startLoop([lib = a->library_.get()](const Context& ctx) { lib->Run(ctx); });
  // The first stream's answer would otherwise wait for the DTLS key.
  a->startLoop([log](const Context&) {
    if (auto r = stream::warmUpPeers(); !r) log.warn("streaming connections can't be prepared", {{"err", r.error()}});
  });
  a->stream_->Init(a->appCtx_);

  a->http_->serve();
  log.info("hearthplay started",
           {{"version", Version}, {"addr", a->listenAddr_}, {"data", a->cfg_.DataDir}});
  return a;
}

void App::startLoop(std::function<void(const Context&)> loop) {
  loops_.emplace_back([ctx = appCtx_, loop = std::move(loop)] { loop(ctx); });
}

Result<void> App::Shutdown(const Context& ctx) {
  if (shutDown_) return ok();
  cfg_.Log.info("shutting down");
  return release(ctx);
}

// Takes down whatever Start got to: servers drained first, then the loops, then the
// database they use.
Result<void> App::release(const Context& ctx) {
  shutDown_ = true;
  // The stream goes first: it holds FFmpeg runs, the connection and held-down input.
  if (stream_) stream_->Shutdown();
  Result<void> httpErr = ok();
  if (http_) httpErr = http_->shutdown(ctx);
  appCtx_.cancel();
  for (auto& t : loops_)
    if (t.joinable()) t.join();
  loops_.clear();
  http_.reset();
  web_.reset();
  stream_.reset();
  library_.reset();
  settings_.reset();
  auth_.reset();
  Result<void> closeErr = ok();
  if (store_) {
    closeErr = store_->Close();
    store_.reset();
  }
  if (!httpErr) return httpErr;
  return closeErr;
}

App::~App() {
  if (!shutDown_) (void)release(Context::background().withTimeout(std::chrono::seconds(5)));
}

std::string App::url(std::string_view host) const {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port_);
}

std::vector<std::string> App::networkURLs() const {
  if (!boundHost_.empty()) return {url(boundHost_)};
  std::vector<std::string> out;
  for (const auto& ip : LANIPs()) out.push_back(url(ip));
  return out;
}

std::string App::localURL() const { return boundHost_.empty() ? url("localhost") : url(boundHost_); }

bool App::IsLocalURL(std::string_view text) const {
  if (text == localURL()) return true;
  for (const auto& u : networkURLs())
    if (text == u) return true;
  return false;
}

}  // namespace hp::app
