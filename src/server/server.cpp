#include "server/server.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "library/library.h"
#include "platform/hostname.h"

namespace hp::server {

namespace {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isAPI(std::string_view path) { return path.starts_with("/api/"); }

bool isSecurityHeader(std::string_view name) {
  for (auto h : {"Content-Security-Policy", "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy",
                 "Cross-Origin-Opener-Policy", "Permissions-Policy", "Strict-Transport-Security"})
    if (equalFold(name, h)) return true;
  return false;
}

// Splits "host:port" / "[v6]:port" / "host" the way a Host header or remote address is
// written; the host keeps its brackets only when there is no port.
std::string_view hostOnly(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':')
      return hp.substr(1, close - 1);
    return hp;
  }
  auto colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos)
    return hp.substr(0, colon);
  return hp;
}

// The "host[:port]" of an origin URL; empty when it has none.
std::string originHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  auto rest = origin.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
  return std::string(authority);
}

}  // namespace

// --- helpers every endpoint shares ---

const User* userFrom(const Request& r) {
  auto it = r.values.find(userKey);
  return it == r.values.end() ? nullptr : std::any_cast<User>(&it->second);
}

const Session* sessionFrom(const Request& r) {
  auto it = r.values.find(sessionKey);
  return it == r.values.end() ? nullptr : std::any_cast<Session>(&it->second);
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string text;
  try {
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  text += '\n';
  w.write(text);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"error", message}});
}

Result<nlohmann::json> readJSONValue(const Request& r) {
  if (!r.header.get("Content-Type").starts_with("application/json")) return fail(ErrExpectedJSON);
  auto body = r.readBody();
  if (!body) return fail(ErrMalformed);
  // The core parser's nesting limit: a body of brackets would otherwise overflow the stack
  // of whatever later copies, compares or prints the value.
  auto v = parseJSON(*body);
  if (!v) return fail(ErrMalformed);
  return std::move(*v);
}

bool onlyKeys(const nlohmann::json& v, std::initializer_list<std::string_view> known) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) return false;
  return true;
}

std::optional<std::int64_t> idParam(const Request& r, std::string_view name) {
  auto v = r.pathValue(name);
  std::int64_t n = 0;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (b != e && *b == '+') ++b;  // a leading sign is part of a base-10 number
  auto [p, ec] = std::from_chars(b, e, n);
  if (v.empty() || ec != std::errc() || p != e || n <= 0) return std::nullopt;
  return n;
}

std::string clientIP(const Request& r) {
  std::string_view a = r.remoteAddr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

// --- rate limiter ---

rateLimiter::rateLimiter(double burst, std::chrono::nanoseconds every, NowFunc now)
    : burst_(burst), every_(every), now_(std::move(now)) {}

bool rateLimiter::allow(const std::string& key) {
  std::lock_guard lk(mu_);
  auto now = now_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() > 10000) {
      auto stale = std::chrono::duration_cast<std::chrono::nanoseconds>(every_ * burst_);
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > stale; });
    }
    it = buckets_.emplace(key, bucket{burst_, now}).first;
  }
  auto& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  double every = std::chrono::duration<double>(every_).count();
  b.tokens = std::min(burst_, b.tokens + elapsed / every);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::size_t rateLimiter::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

// --- frame rules ---

bool allowedHost(std::string_view host, std::string_view machineHost, std::string_view secureName) {
  std::string_view h = host;
  auto isPort = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; });
  };
  // "[v6]" or "[v6%zone]", with an optional ":port": the brackets pair, and only an address
  // (with its zone) stands inside them.
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    auto after = h.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return false;
    auto inner = h.substr(1, close - 1);
    auto literal = toLower(inner.substr(0, inner.find('%')));
    return literal.find(':') != std::string::npos && isIPLiteral(literal);
  }
  // Outside brackets there are neither brackets nor zones.
  if (h.find_first_of("[]%") != std::string_view::npos) return false;
  // "name:port"; a bare IPv6 literal has several colons.
  if (auto colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(h.substr(colon + 1))) return false;
    h = h.substr(0, colon);
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  std::string name = toLower(h);
  if (name.empty()) return false;
  if (isIPLiteral(name)) return true;
  if (name == "localhost") return true;
  if (!secureName.empty() && equalFold(secureName, name)) return true;
  if (name.find('.') == std::string::npos) return true;
  if (!machineHost.empty()) {
    std::string machine = toLower(machineHost);
    if (name == machine) return true;
    if (name.starts_with(machine + ".")) {
      auto suffix = std::string_view(name).substr(machine.size() + 1);
      for (auto s : {"local", "lan", "home", "home.arpa", "localdomain"})
        if (suffix == s) return true;
    }
  }
  return false;
}

std::size_t bodyLimitFor(std::string_view method, std::string_view path) {
  if (!isAPI(path)) return 16 * 1024;  // pages take no bodies; this only bounds what is read
  if (method == "POST" && path.starts_with("/api/admin/games/") && path.find("/art/") != std::string_view::npos)
    return 11010048;
  if (path == "/api/stream/start" || path == "/api/me/prefs") return 65536;
  return 16384;
}

std::string contentSecurityPolicy(std::string_view secureDomain) {
  std::string connect = "connect-src 'self'";
  if (!secureDomain.empty()) connect += fmt::format(" https://*.{}:*", secureDomain);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self'; " +
         connect + "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// --- the server object ---

namespace {
// The sign-in guard's view of the account service.
class accountSessions final : public SessionLookup {
 public:
  explicit accountSessions(auth::Service& a) : auth_(a) {}
  Result<SignedIn> SessionUser(const Context& ctx, const std::string& token) override {
    return auth_.SessionUser(ctx, token);
  }

 private:
  auth::Service& auth_;
};
}  // namespace

std::unique_ptr<Server> Server::New(ServerOptions opts) { return std::make_unique<Server>(std::move(opts)); }

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)),
      settings_(opts_.settings),
      log_(opts_.log),
      limiter_(10, std::chrono::seconds(6), opts_.now ? opts_.now : systemClock()),
      static_(opts_.web),
      presence_(opts_.presence),
      csp_(contentSecurityPolicy(opts_.secureDomain)),
      now_(opts_.now ? opts_.now : systemClock()),
      setup_(now_) {
  if (!opts_.sessions && opts_.auth) {
    authSessions_ = std::make_unique<accountSessions>(*opts_.auth);
    opts_.sessions = authSessions_.get();
  }
  if (!presence_) {
    ownPresence_ = std::make_unique<presence::Tracker>();
    presence_ = ownPresence_.get();
  }
  if (!opts_.urls) opts_.urls = [] { return std::vector<std::string>{}; };
}

server::Handler Server::Handler() {
  machineHost_ = opts_.hostName.empty() ? platform::HostName() : opts_.hostName;
  Router r;
  registerRoutes(r);
  return chain(r.handler());
}

server::Handler Server::chain(server::Handler routes) {
  if (machineHost_.empty()) machineHost_ = opts_.hostName.empty() ? platform::HostName() : opts_.hostName;
  return recoverer(hostCheck(logRequests(securityHeaders(csrf(limitBody(std::move(routes)))))));
}

server::Handler Server::recoverer(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    auto fail500 = [&](std::string_view what) {
      log_.error("panic serving request", {{"path", r.path}, {"panic", what}});
      // Whatever the handler left behind is replaced by the error answer; the security
      // headers set on the way in stay.
      ResponseWriter fresh;
      for (const auto& [k, v] : w.header().fields())
        if (isSecurityHeader(k)) fresh.header().add(k, v);
      w = std::move(fresh);
      writeError(w, 500, InternalErrorText);
    };
    try {
      next(w, r);
    } catch (const AbortHandler&) {
      throw;
    } catch (const std::exception& e) {
      fail500(e.what());
    } catch (...) {
      fail500("unknown exception");
    }
  };
}

std::string Server::secureName() const {
  if (!opts_.secure) return {};
  std::string url = opts_.secure->URL();
  auto scheme = url.find("://");
  if (url.empty() || scheme == std::string::npos) return {};
  std::string_view authority = std::string_view(url).substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto host = hostOnly(authority);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

server::Handler Server::hostCheck(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    if (!allowedHost(r.host(), machineHost_, secureName())) {
      writePlain(w, 421, WrongHostText);
      return;
    }
    next(w, r);
  };
}

server::Handler Server::logRequests(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    if (!isAPI(r.path)) return next(w, r);
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string path = r.path.starts_with("/api/invites/") ? std::string("/api/invites/\u2026") : r.path;
    log_.info("api", {{"method", r.method}, {"path", path}, {"status", w.status()}, {"ms", ms}});
  };
}

server::Handler Server::securityHeaders(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    auto& h = w.header();
    h.set("Content-Security-Policy", csp_);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cross-Origin-Opener-Policy", "same-origin");
    h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), gamepad=(self), fullscreen=(self)");
    if (r.tls) h.set("Strict-Transport-Security", "max-age=31536000");
    next(w, r);
  };
}

server::Handler Server::csrf(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    if (isAPI(r.path) && r.method != "GET" && r.method != "HEAD") {
      if (r.header.get("X-Hearthplay") != "1") {
        writeError(w, 403, "missing request header");
        return;
      }
      if (r.header.has("Origin") && originHost(r.header.get("Origin")) != r.host()) {
        writeError(w, 403, "cross-site request refused");
        return;
      }
    }
    next(w, r);
  };
}

server::Handler Server::limitBody(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    if (isAPI(r.path) && r.body.size() > bodyLimitFor(r.method, r.path)) {
      // The listener read with a larger cap than this route allows.
      r.body.clear();
      r.bodyTooLarge = true;
    }
    next(w, r);
  };
}

server::Handler Server::rateLimited(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    if (!limiter_.allow(clientIP(r))) {
      w.header().set("Retry-After", "6");
      writeError(w, 429, "too many attempts from this device; wait a moment and try again");
      return;
    }
    next(w, r);
  };
}

void Server::clearSessionCookie(ResponseWriter& w, const Request& r) {
  std::string c = fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", SessionCookie);
  if (r.tls) c += "; Secure";
  w.header().add("Set-Cookie", c);
}

server::Handler Server::signedIn(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    auto token = r.cookie(SessionCookie);
    if (!token) {
      writeError(w, 401, "not signed in");
      return;
    }
    if (!opts_.sessions) {
      clearSessionCookie(w, r);
      writeError(w, 401, "not signed in");
      return;
    }
    auto who = opts_.sessions->SessionUser(r.ctx, *token);
    if (!who) {
      if (is(who.error(), ErrNotSignedIn)) clearSessionCookie(w, r);
      authError(w, r, who.error());
      return;
    }
    presence_->Seen(presence::Device{.SessionID = who->session.ID,
                                     .UserID = who->user.ID,
                                     .Username = who->user.Username,
                                     .Color = who->user.Color,
                                     .Device = who->session.Device,
                                     .IP = clientIP(r)});
    r.values[userKey] = who->user;
    r.values[sessionKey] = who->session;
    next(w, r);
  };
}

server::Handler Server::adminOnly(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    auto* u = userFrom(r);
    if (!u || u->Role != "admin") {
      writeError(w, 403, "only an admin can do that");
      return;
    }
    next(w, r);
  };
}

std::string Server::serverName(const Request& r) const {
  return settings_ ? settings_->ServerName(r.ctx) : std::string("hearthplay");
}

void Server::auditChange(const Request& r, std::string_view event, std::string_view detail) {
  const auto* u = userFrom(r);
  // The change has happened; its record must not depend on the browser still waiting.
  opts_.auth->audit(opts_.bg, u ? u->ID : 0, event, detail);
}

void Server::authError(ResponseWriter& w, const Request& r, const Error& err) {
  static const std::pair<const Error*, int> table[] = {
      {&auth::ErrWrongPassword, 401},   {&auth::ErrNotSignedIn, 401},      {&auth::ErrTooManyAttempts, 429},
      {&auth::ErrSetupDone, 409},       {&auth::ErrUsernameTaken, 409},    {&auth::ErrLastAdmin, 409},
      {&auth::ErrBadUsername, 400},     {&auth::ErrPasswordTooShort, 400}, {&auth::ErrPasswordTooLong, 400},
      {&auth::ErrBadPrefs, 400},        {&settings::ErrServerName, 400},   {&auth::ErrBadInvite, 410},
      {&auth::ErrUnknownItem, 404},     {&library::ErrNotFound, 404},
  };
  for (const auto& [e, status] : table)
    if (is(err, *e)) return writeError(w, status, e->message());
  // Nobody is waiting for an answer any more.
  if (r.ctx.done()) return;
  log_.error("request failed", {{"path", r.path}, {"err", err}});
  writeError(w, 500, CheckLogText);
}

}  // namespace hp::server
