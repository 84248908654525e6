/*
 * Runs a whole server: Start builds the vault, database and services, takes the port, starts the
 * background threads and opens HTTP last. Later parts borrow raw pointers and references to
 * earlier ones, so release cancels the shared context, joins the threads and then drops the
 * borrowers before what they borrow. A failed Start takes the same way down through the
 * destructor. Small adapter classes let the web server reach the secure address and the updater
 * through its own interfaces. The rest works out the addresses this run answers on, fills the
 * status window's snapshot, and gives the secure name back without a server.
 */
#include "app/app.h"

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "keystore/keystore.h"
#include "platform/env.h"
#include "platform/packages.h"
#include "platform/power.h"
#include "platform/program_file.h"
#include "platform/tcp.h"
#include "power/power.h"

namespace hp::app {
namespace fs = std::filesystem;

const std::string_view Version = "0.5.5";

std::string UserAgent() { return "hearthplay/" + std::string(Version); }

void Completion::put(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    // The first outcome stays; a later put is dropped. wait copies it rather than taking it, so
    // repeated waits get the same answer.
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<Error> Completion::wait(const Context& ctx, bool* ended) {
  // Wake when either the serve loop ends or the context does.
  CancelHook hook(ctx, [this] {
    // Taking the lock before notifying keeps the wake-up from falling between the waiter's check
    // of ctx and its going to sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Taken after the hook is made and let go before the hook is destroyed, since the hook's
  // callback needs this mutex too.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_ || ctx.done(); });
  if (ended) *ended = ended_;
  // An ended loop wins when both conditions hold. An orderly end and an ended context both give
  // nullopt, so a caller that must tell them apart has to pass `ended`.
  return ended_ ? err_ : std::nullopt;
}

bool Completion::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// The web server's view of the secure address.
class App::secureURL final : public server::SecureAddress {
 public:
  explicit secureURL(App& app) : app_(app) {}
  std::string URL() const override { return app_.SecureURL(); }
  // secure_ is not checked here: Start makes this adapter only after the manager exists, and
  // release drops the adapter first.
  secure::Status Status() const override { return app_.secure_->Status(); }
  Result<void> SetEnabled(const Context& ctx, bool on) override { return app_.secure_->SetEnabled(ctx, on); }

 private:
  App& app_;
};

// The web server's view of the update manager.
class App::updater final : public server::Updater {
 public:
  explicit updater(update::Manager& m) : m_(m) {}
  Result<void> Apply() override { return m_.Apply(); }
  Result<void> Check(const Context& ctx) override {
    auto r = m_.Check(ctx);
    // The web server knows only its own busy error, so this one is translated; every other error
    // passes through unchanged.
    if (!r && is(r.error(), update::ErrBusy)) return fail(server::ErrUpdateBusy);
    return r;
  }
  server::UpdateStatus Status() override { return toServer(m_.Status()); }

 private:
  update::Manager& m_;
};

server::UpdateStatus toServer(const update::Status& s) {
  // The values are placed by position, so their order must follow the field order of
  // server::UpdateStatus.
  return {s.Current, s.Latest, s.State, s.Error, s.LastCheck, s.Auto, s.Available, s.Dev, s.Notes};
}

// The HTTPS listener's certificate for each handshake: the manager's current one, turned
// into the TLS stack's form once per certificate rather than once per handshake.
class App::certificates {
 public:
  explicit certificates(secure::Manager& m) : manager_(m) {}
  Result<std::shared_ptr<const server::TlsCertificate>> get() {
    HP_TRY(auto current, manager_.GetCertificate());
    // Held while converting too, so handshakes that arrive together after a renewal wait for one
    // conversion instead of each doing their own.
    std::lock_guard lk(mu_);
    // Compares pointers, not contents. A failed load returns before source_ changes, so the next
    // handshake tries again.
    if (current != source_) {
      HP_TRY(tls_, server::loadCertificate(current->chainPEM, current->keyPEM));
      source_ = current;
    }
    return tls_;
  }

 private:
  secure::Manager& manager_;
  std::mutex mu_;
  // Holding the certificate keeps its address from being reused by a newer one, which the pointer
  // comparison in get relies on.
  std::shared_ptr<const secure::Certificate> source_;
  std::shared_ptr<const server::TlsCertificate> tls_;
};

namespace {

// The address service and the certificate authority, unless the environment points elsewhere.
std::string firstSet(std::initializer_list<std::string> candidates) {
  // The order is the priority: {"", "b", "c"} gives "b".
  for (const auto& c : candidates)
    if (!c.empty()) return c;
  return {};
}

// Expired sessions go at start and then every hour.
void pruneSessions(const Context& ctx, auth::Service& auth, const Logger& log) {
  do {
    // A failure caused by the shutdown itself is not worth a warning. Other failures are logged
    // and the next round tries again.
    if (auto r = auth.PruneSessions(ctx); !r && !ctx.done())
      log.warn("pruning expired sessions failed", {{"err", r.error()}});
  } while (ctx.sleep(std::chrono::hours(1)));
}

// Puts the PC to sleep when nobody has used it for the chosen minutes, and holds it awake
// otherwise.
void idleSleep(const Context& ctx, settings::Service& settings, stream::Manager& streams, presence::Tracker& presence,
               const Logger& log) {
  power::IdleOptions o;
  // Callbacks rather than values, so that Run can ask for the present state. The captured
  // references hold because release joins this thread before it drops the services.
  o.sleepAfterMinutes = [&settings, ctx] { return settings.SleepAfterMinutes(ctx); };
  o.streaming = [&streams] { return streams.Status().Active.has_value(); };
  o.devicesPresent = [&presence] { return !presence.Active().empty(); };
  o.localIdle = &power::LocalIdle;
  o.sleep = [log]() -> Result<void> {
    log.info("nobody is using the PC; going to sleep");
    return platform::Suspend();
  };
  o.keepAwake = [log](bool on) { power::KeepAwake(on, log); };
  o.log = log;
  power::Run(ctx, std::move(o));
}

}  // namespace

Result<std::unique_ptr<App>> App::Start(Config cfg) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  const Logger& log = a->cfg_.Log;

  // Comes first because the key and the database both live in this folder.
  if (auto r = createDirs(a->cfg_.DataDir); !r) return wrap(r.error(), "create data folder");

  HP_TRY(keystore::Key key, keystore::Load(a->cfg_.DataDir));
  auto v = vault::Vault::New(key, vault::DefaultParams);
  // Done before the error check, so that the failing path overwrites this copy of the key as well.
  std::fill(key.begin(), key.end(), 0);
  if (!v) return fail(v.error());
  a->vault_ = std::make_unique<vault::Vault>(std::move(*v));

  a->appCtx_ = Context::background().withCancel();
  // Every way out from here releases what was taken: the destructor cancels the context,
  // closes the listener and the database.
  auto st = store::Store::Open(a->appCtx_, a->cfg_.DataDir);
  if (!st) return fail(st.error());
  // Moved to the heap before the services below take references to it, so its address no longer
  // changes.
  a->store_ = std::make_unique<store::Store>(std::move(*st));

  HP_TRY(a->auth_, auth::Service::New(*a->store_, *a->vault_));

  auto web = server::embeddedWebFiles();

  // Taken before the library, stream and web parts are built, so a port already in use ends Start
  // early.
  HP_TRY(platform::ListeningSocket l, platform::ListeningSocket::Listen(a->cfg_.Addr));

  a->library_ = library::Service::New(*a->store_, a->cfg_.DataDir, log, UserAgent());
  stream::Manager::Options mo;
  mo.dataDir = a->cfg_.DataDir;
  mo.log = log;
  mo.plat = stream::hostPlatform(log);
  const stream::PeerKind peerKind = stream::peerKindFromEnv();
  mo.peers = stream::chosenPeers(peerKind, log);
  // Where the system provides FFmpeg, its package service installs it (and asks the person).
  mo.canInstallPackages = [] { return platform::PackageServiceAvailable(); };
  mo.installPackage = [](const Context& ctx, const std::string& package, stream::progressTracker& t) {
    // Progress is counted in percent: a report of 40 shows as 40 done of 100.
    t.total = 100;
    return platform::InstallSystemPackage(ctx, package, [&t](int percent) { t.done = percent; });
  };
  a->stream_ = std::make_unique<stream::Manager>(std::move(mo));
  a->settings_ = std::make_unique<settings::Service>(
      std::make_shared<settings::StorageOf<store::Store>>(*a->store_), a->cfg_.Name);

  // The secure address needs a name pointing at this PC's home-network address, which only
  // works while listening on every interface.
  if (a->cfg_.SecureService != "off" && l.boundHost().empty()) {
    secure::Options so;
    so.Store = a->store_.get();
    so.Vault = a->vault_.get();
    so.Log = log;
    // The configured service beats the environment, which beats the default. "off" never gets this
    // far, and an empty setting falls through to the next candidate.
    so.Service = firstSet({a->cfg_.SecureService, platform::EnvOr(EnvAddressService), std::string(secure::DefaultServiceURL)});
    so.ACMEDirectory = firstSet({platform::EnvOr(EnvACMEDirectory), std::string(secure::DefaultACMEDirectory)});
    so.UserAgent = UserAgent();
    so.HTTPClient = devHTTPClient();
    HP_TRY(a->secure_, secure::Manager::New(std::move(so)));
    a->secureAdapter_ = std::make_unique<secureURL>(*a);
    a->certs_ = std::make_shared<certificates>(*a->secure_);
  }

  a->startedAt_ = systemNow();
  server::ListenerOptions lo;
  lo.log = log;
  // An orderly end becomes nullopt. The raw pointer holds because release destroys the HTTP server
  // while the App still exists.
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
  // Must be a callback: port_ and boundHost_ are set only further down, so addresses worked out
  // here would carry port 0.
  so.urls = [app = a.get()] { return app->networkURLs(); };
  so.bg = a->appCtx_;
  // Null when the secure address is off or the program listens on one address only.
  so.secure = a->secureAdapter_.get();
  so.secureDomain = std::string(secure::DefaultSecureDomain);
  a->web_ = server::Server::New(std::move(so));
  auto http = server::HttpServer::fromSocket(l.native(), a->web_->Handler(), std::move(lo));
  if (!http) return fail(http.error());  // the socket is still ours: `l` closes it
  // The HTTP server owns the socket now; without this, `l` would close it when Start returns.
  l.release();
  a->http_ = std::move(*http);
  a->port_ = l.port();
  a->boundHost_ = l.boundHost();
  a->listenAddr_ = l.addr();

  // The setup code exists before the first request can ask for it.
  (void)a->web_->SetupCode(a->appCtx_);

  if (a->secure_) {
    a->startHTTPS();
    a->startLoop([m = a->secure_.get()](const Context& ctx) { m->Run(ctx); });
  }

  a->startLoop([auth = a->auth_.get(), log](const Context& ctx) { pruneSessions(ctx, *auth, log); });
  a->startLoop([lib = a->library_.get()](const Context& ctx) { lib->Run(ctx); });
  a->startLoop([app = a.get(), log](const Context& ctx) {
    idleSleep(ctx, *app->settings_, *app->stream_, app->presence_, log);
  });
  // The first stream's answer would otherwise wait for the DTLS key.
  a->startLoop([log, peerKind](const Context&) {
    if (auto r = stream::warmUpChosenPeers(peerKind); !r)
      log.warn("streaming connections can't be prepared", {{"err", r.error()}});
  });
  a->startUpdater();
  a->stream_->Init(a->appCtx_);

  // Plain HTTP is served only now, once the updater has been handed to the web server, if there is
  // one, and the stream manager has had its Init.
  a->http_->serve();
  log.info("hearthplay started",
           {{"version", Version}, {"addr", a->listenAddr_}, {"data", a->cfg_.DataDir}});
  return a;
}

// Tries the addresses in order and keeps the first that opens. Failing on all of them doesn't stop
// the program: https_ stays null and SecureURL returns an empty text.
void App::startHTTPS() {
  // The HTTP listener's time limits.
  const server::ListenerOptions base;
  const Logger& log = cfg_.Log;
  std::vector<std::string> addrs = cfg_.HTTPSAddrs;
  // A configured list replaces these two; it does not add to them.
  if (addrs.empty()) addrs = {":443", ":8443"};
  server::ListenerOptions o;
  o.readHeaderTimeout = base.readHeaderTimeout;
  o.readTimeout = base.readTimeout;
  o.writeTimeout = base.writeTimeout;
  o.idleTimeout = base.idleTimeout;
  // Handshakes from devices that don't trust the certificate yet are noise: no log.
  o.log = Logger();
  // Asks for the certificate at each handshake, so a renewed one is used without a restart. The
  // requested host name is ignored.
  o.certificate = [certs = certs_](const std::string&) { return certs->get(); };
  for (const auto& addr : addrs) {
    auto s = server::HttpServer::listen(addr, web_->Handler(), o);
    if (!s) {
      // Port 443 usually needs a privilege this program does not have: then 8443.
      log.info("HTTPS port not available", {{"addr", addr}, {"err", s.error()}});
      continue;
    }
    https_ = std::move(*s);
    httpsPort_ = https_->port();
    https_->serve();
    log.info("HTTPS listening", {{"addr", https_->addr()}});
    return;
  }
  log.warn("no port for HTTPS; the secure address won't work");
}

void App::startUpdater() {
  update::Options o;
  o.Current = std::string(Version);
  o.Dir = fs::path(cfg_.DataDir) / "updates";
  o.ExePath = platform::RunningProgram();
  // The environment first (a test PC, a developer's build), then what this PC has stored,
  // then the program's own.
  o.ManifestURL = platform::EnvOr(update::EnvUpdateURL);
  // The built-in address is passed along as the fallback for a PC that has none stored.
  if (o.ManifestURL.empty()) o.ManifestURL = settings_->UpdateManifestURL(appCtx_, update::DefaultManifestURL);
  o.PublicKey = platform::EnvOr(EnvUpdateKey);
  if (o.PublicKey.empty()) o.PublicKey = settings_->UpdatePublicKey(appCtx_, update::BuiltInPublicKey);
  if (auto roots = platform::EnvOr(EnvUpdateCAFile); !roots.empty())
    o.Client = platform::HTTPClient{.timeout = std::chrono::minutes(5), .extraRootsFile = roots};
  o.Log = cfg_.Log;
  o.Auto = [s = settings_.get(), ctx = appCtx_] { return s->AutoUpdate(ctx); };
  o.Streaming = [m = stream_.get()] { return m->Status().Active.has_value(); };
  o.WindowOpen = cfg_.WindowOpen;
  o.Quit = cfg_.Quit;
  o.RestartArgs = cfg_.RestartArgs;
  auto m = update::Manager::New(std::move(o));
  // Not fatal: the server runs on with update_ null, which Snapshot checks for.
  if (!m) {
    cfg_.Log.error("updates are unavailable", {{"err", m.error()}});
    return;
  }
  update_ = std::move(*m);
  updaterAdapter_ = std::make_unique<updater>(*update_);
  web_->SetUpdater(updaterAdapter_.get());
  startLoop([m = update_.get()](const Context& ctx) { m->Run(ctx); });
}

void App::startLoop(std::function<void(const Context&)> loop) {
  // The thread starts at once, so whatever the loop uses must exist before this call. It gets its
  // own copy of the context, which ends when appCtx_ is cancelled.
  loops_.emplace_back([ctx = appCtx_, loop = std::move(loop)] { loop(ctx); });
}

Result<void> App::Shutdown(const Context& ctx) {
  // A second call does nothing and reports success, even if the first one failed.
  if (shutDown_) return ok();
  cfg_.Log.info("shutting down");
  return release(ctx);
}

// Takes down whatever Start got to: servers drained first, then the loops, then the
// database they use.
Result<void> App::release(const Context& ctx) {
  // Set before the work, so the destructor doesn't take everything down again after a Shutdown.
  // Each step below copes with parts that Start never made.
  shutDown_ = true;
  // The stream goes first: it holds FFmpeg runs, the connection and held-down input.
  if (stream_) stream_->Shutdown();
  if (https_) (void)https_->shutdown(ctx);
  // A failed drain is remembered rather than returned, so the rest is still taken down.
  Result<void> httpErr = ok();
  if (http_) httpErr = http_->shutdown(ctx);
  // Must come before the joins: the loops run until their context ends, and pruneSessions alone
  // could otherwise sleep for up to an hour at a time.
  appCtx_.cancel();
  for (auto& t : loops_)
    if (t.joinable()) t.join();
  loops_.clear();
  http_.reset();
  https_.reset();
  web_.reset();
  // Before the stream manager: its last task may still ask whether someone streams.
  updaterAdapter_.reset();
  update_.reset();
  // The certificates and the adapter refer to the secure manager, so both go before it.
  certs_.reset();
  secureAdapter_.reset();
  secure_.reset();
  stream_.reset();
  library_.reset();
  settings_.reset();
  auth_.reset();
  Result<void> closeErr = ok();
  if (store_) {
    closeErr = store_->Close();
    store_.reset();
  }
  // When both fail, the HTTP server's error is the one reported.
  if (!httpErr) return httpErr;
  return closeErr;
}

App::~App() {
  // Reached when Start failed or nobody called Shutdown. Draining gets five seconds, and the error
  // has nowhere to go.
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

// A server bound to one address may not answer on localhost, so that address is used instead.
std::string App::localURL() const { return boundHost_.empty() ? url("localhost") : url(boundHost_); }

std::string App::SecureURL() const {
  if (!secure_ || !https_) return {};
  std::string name = secure_->Name();
  if (name.empty()) return {};
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  if (httpsPort_ == 443) return "https://" + name;
  return "https://" + name + ":" + std::to_string(httpsPort_);
}

// Compares whole texts, so a trailing slash or a path makes an address not match.
bool App::IsLocalURL(std::string_view text) const {
  if (text == localURL()) return true;
  // Without the empty check, an empty text would count as local whenever there is no secure
  // address.
  if (auto s = SecureURL(); !s.empty() && text == s) return true;
  for (const auto& u : networkURLs())
    if (text == u) return true;
  return false;
}

// Asks the services one after another, so the values are not from a single instant. A failed count
// of users, profiles or games ends it with that error; a missing updater or stream just leaves its
// field unset.
Result<ui::Snapshot> App::Snapshot(const Context& ctx) {
  ui::Snapshot s;
  s.Name = settings_->ServerName(ctx);
  s.Version = std::string(Version);
  s.StartedAt = startedAt_;
  s.Now = systemNow();
  s.Port = std::to_string(port_);
  s.DataDir = cfg_.DataDir;
  s.LogFile = cfg_.LogFile;
  s.LocalURL = localURL();
  s.SecureURL = SecureURL();
  // This computer's own addresses, to mark the devices that are the PC itself.
  std::vector<std::string> own = boundHost_.empty() ? LANIPs() : std::vector<std::string>{boundHost_};
  s.URLs = networkURLs();

  HP_TRY(auto users, auth_->CountUsers(ctx));
  s.NeedsSetup = users == 0;
  s.SetupCode = web_->SetupCode(ctx);
  HP_TRY(auto profiles, auth_->Profiles(ctx));
  s.People = static_cast<std::int64_t>(profiles.size());
  HP_TRY(auto lib, library_->Status(ctx));
  // Hidden games are left out: 12 in total with 2 hidden shows 10.
  s.Games = lib.Total - lib.Hidden;

  auto st = stream_->Status();
  if (st.Active) s.Playing = ui::NowPlaying{st.Active->User, st.Active->Game, st.Active->Device, st.Active->Since};
  s.StreamReady = st.Ready;
  s.StreamMessage = st.Message;
  if (update_) s.Update = server::toJSON(toServer(update_->Status()));

  for (const auto& d : presence_.Active()) {
    auto ip = platform::ParseIPAddress(d.IP);
    // Loopback is all of 127.x.x.x, or ::1, which is fifteen zero bytes and then a 1. An address
    // that can't be parsed is not loopback but is still compared with the PC's own below.
    bool loopback = ip && ((!ip->v6 && ip->bytes[0] == 127) ||
                           (ip->v6 && std::all_of(ip->bytes.begin(), ip->bytes.begin() + 15, [](auto b) { return b == 0; }) &&
                            ip->bytes[15] == 1));
    bool thisPC = loopback || std::find(own.begin(), own.end(), d.IP) != own.end();
    s.Devices.push_back(ui::Device{d.Username, d.Color, d.Device, d.IP, thisPC, d.Since});
  }
  return s;
}

std::optional<secure::HTTPClient> devHTTPClient() {
  const std::string file = platform::EnvOr(EnvACMECAFile);
  // The file is read only to see that it can be; the client gets its path, not its contents.
  if (file.empty() || !readFile(file)) return std::nullopt;
  secure::HTTPClient c;
  c.timeout = std::chrono::seconds(30);
  c.extraRootsFile = file;
  return c;
}

Result<void> ReleaseSecureAddress(const Context& ctx, const std::string& dataDir, const Logger& log) {
  const fs::path dir(dataDir);
  std::error_code ec;
  // A failed lookup counts as a missing file, so it also ends here with success.
  if (!fs::exists(dir / "master.key", ec) || !fs::exists(dir / "hearthplay.db", ec)) return ok();
  HP_TRY(keystore::Key key, keystore::Load(dataDir));
  auto v = vault::Vault::New(key, vault::DefaultParams);
  std::fill(key.begin(), key.end(), 0);
  if (!v) return fail(v.error());
  HP_TRY(store::Store st, store::Store::Open(ctx, dataDir));
  // HP_TRY returns from this lambda only, so the database below is closed even when the release
  // fails. The manager, which points at `st` and `v`, is gone by then too.
  Result<void> released = [&]() -> Result<void> {
    secure::Options o;
    o.Store = &st;
    o.Vault = &*v;
    o.Log = log;
    o.Service = firstSet({platform::EnvOr(EnvAddressService), std::string(secure::DefaultServiceURL)});
    o.UserAgent = UserAgent();
    HP_TRY(auto m, secure::Manager::New(std::move(o)));
    return m->Release(ctx);
  }();
  auto closed = st.Close();
  // The release error matters more than one from closing, so it is returned first.
  if (!released) return released;
  return closed;
}

}  // namespace hp::app
