/*
 * Builds the one handler that answers the web server's requests, from the route rows that endpoint
 * groups bring. Groups are added first; Handler() then wraps each row in its guards, registers it
 * with a router and puts the shared checks around the router. A request passes those checks from
 * the outside in, then the row's guards, then the group's handler. The sign-in guard leaves the
 * user and session in the request's values, where userFrom, sessionFrom and isAdmin find them. The
 * wrappers hold pointers into the Frame, so it must outlive the handlers it makes.
 */
#include "server/frame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/hostname.h"
#include "server/compression.h"
#include "platform/netif.h"

namespace hp::server {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The address as 16 bytes (IPv4 as IPv4-mapped IPv6), so both families compare alike.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  // A zone such as "%eth0" is cut off before parsing, so "fe80::1%eth0" is compared as "fe80::1".
  auto ip = platform::ParseIPAddress(text.substr(0, text.find('%')));
  if (!ip) return std::nullopt;
  if (ip->v6) return ip->bytes;
  std::array<unsigned char, 16> out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, ip->bytes.data(), 4);
  return out;
}

bool isLoopback(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
                a[11] == 0xff;
  return a == v6loop || (mapped && a[12] == 127);
}

// The host part of an "ip:port" / "[ip]:port" / "ip" address.
std::string hostOf(std::string_view a) {
  // A throwaway request lets clientIP do the splitting, so local and remote addresses are cut by
  // the same rule before fromThisPC compares them.
  Request r;
  r.remoteAddr = std::string(a);
  return clientIP(r);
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
  // Exactly one colon marks a port: "den:8080" gives "den". With several, the text is a bare IPv6
  // address such as "fe80::1" and is returned whole, since its last group can't be told from a
  // port.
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
  // Null unless the sign-in guard ran on this request. The pointer form of any_cast gives null
  // instead of throwing on a type mismatch, and the result points into the request, so it must not
  // be kept after it.
  auto it = r.values.find(userKey);
  return it == r.values.end() ? nullptr : std::any_cast<User>(&it->second);
}

const Session* sessionFrom(const Request& r) {
  auto it = r.values.find(sessionKey);
  return it == r.values.end() ? nullptr : std::any_cast<Session>(&it->second);
}

bool isAdmin(const Request& r) {
  const auto* u = userFrom(r);
  return u && u->Role == auth::RoleAdmin;
}

// Headers go in before the status is written. Invalid UTF-8 in a string is replaced rather than
// thrown on, so one bad name can't lose the whole answer; if dump still throws, the status stands
// with an empty body.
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

void writeBodyError(ResponseWriter& w, const Error& err) {
  if (is(err, ErrBodyTooLarge)) return writeError(w, 413, "that request is too large");
  writeError(w, 400, err.message());
}

// Fails with ErrExpectedJSON, the body's own read error or ErrMalformed, in that order;
// writeBodyError turns these into a 413 or a 400. The prefix match lets "application/json;
// charset=utf-8" through.
Result<nlohmann::json> readJSONValue(const Request& r) {
  if (!r.header.get("Content-Type").starts_with("application/json")) return fail(ErrExpectedJSON);
  auto body = r.readBody();
  if (!body) return fail(body.error());
  // The core parser's nesting limit: a body of brackets would otherwise overflow the stack
  // of whatever later copies, compares or prints the value.
  auto v = parseJSON(*body);
  if (!v) return fail(ErrMalformed);
  return std::move(*v);
}

// Yields only whole, positive 64-bit numbers: "+7" gives 7, while "", "0", "-3", "12a" and a
// number that overflows give nullopt. from_chars takes no leading plus, hence the skip below.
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

// A token bucket per key: it starts full, regains one token per every_, and each allowed attempt
// takes one. With a burst of 10 and 6 seconds, an empty bucket holds 2.5 tokens after 15 seconds,
// so two attempts pass, the third is refused and the half is kept.
bool rateLimiter::allow(const std::string& key) {
  std::lock_guard lk(mu_);
  auto now = now_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // The sweep runs only when a new key arrives and the map is large. A bucket idle for longer
    // than burst times every (60 seconds for the frame's limiters) would have refilled completely,
    // so erasing it forgets no spent attempt.
    if (buckets_.size() > 10000) {
      auto stale = std::chrono::duration_cast<std::chrono::nanoseconds>(every_ * burst_);
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > stale; });
    }
    it = buckets_.emplace(key, bucket{burst_, now}).first;
  }
  auto& b = it->second;
  // The wall clock can be set back (a time sync, a person fixing the date): that must cost no
  // attempts, or an address would stay refused until the clock caught up again.
  double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
  double every = std::chrono::duration<double>(every_).count();
  b.tokens = std::min(burst_, b.tokens + elapsed / every);
  // Moves on a refusal too: the time up to now is already credited in tokens, and leaving the old
  // mark would credit it again on the next call.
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
  // Lets in IP literals, localhost, the secure name, names without a dot, and this machine's name
  // alone or with a local suffix. Another dotted name is refused even when its DNS record points
  // here, so a page on an outside domain can't pass as this server's own origin.
  std::string_view h = host;
  // Checks the form only, one to five digits; the value isn't held to the port range.
  auto isPort = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; });
  };
  // "[v6]" or "[v6%zone]", with an optional ":port": the brackets pair, and only an address
  // (with its zone) stands inside them.
  if (h.starts_with('[')) {
    // "[fe80::1%eth0]:8080" is checked as "fe80::1". The literal must contain a colon, so an IPv4
    // address in brackets is refused.
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    auto after = h.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return false;
    auto inner = h.substr(1, close - 1);
    auto literal = lower(inner.substr(0, inner.find('%')));
    return literal.find(':') != std::string::npos && isIPLiteral(literal);
  }
  // Outside brackets there are neither brackets nor zones.
  if (h.find_first_of("[]%") != std::string_view::npos) return false;
  // "name:port"; a bare IPv6 literal has several colons.
  if (auto colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(h.substr(colon + 1))) return false;
    h = h.substr(0, colon);
  }
  // A fully qualified name may end in the root dot: "den.local." is treated as "den.local".
  if (h.ends_with('.')) h.remove_suffix(1);
  std::string name = lower(h);
  // Reached by a missing Host, by "." and by ":80", whose name is empty once the port is cut.
  if (name.empty()) return false;
  if (isIPLiteral(name)) return true;
  if (name == "localhost") return true;
  if (!secureName.empty() && equalFold(secureName, name)) return true;
  if (name.find('.') == std::string::npos) return true;
  if (!machineHost.empty()) {
    std::string machine = lower(machineHost);
    if (name == machine) return true;
    // For a machine called "den", "den.local" and "den.home.arpa" pass and "den.example" does not.
    // The dot is part of the prefix, so "dental.local" doesn't match either.
    if (name.starts_with(machine + ".")) {
      auto suffix = std::string_view(name).substr(machine.size() + 1);
      for (auto s : {"local", "lan", "home", "home.arpa", "localdomain"})
        if (suffix == s) return true;
    }
  }
  return false;
}

std::string contentSecurityPolicy(std::string_view secureDomain) {
  std::string connect = "connect-src 'self'";
  if (!secureDomain.empty()) connect += fmt::format(" https://*.{}:*", secureDomain);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self'; " +
         connect + "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// --- who is asking ---

bool fromThisPC(const Request& r) {
  // True for loopback, and when both ends of the connection have the same address: a browser on
  // this machine that opens its LAN address also connects from it. An address that can't be parsed
  // counts as another machine.
  auto remote = parseIP(clientIP(r));
  if (!remote) return false;
  if (isLoopback(*remote)) return true;
  if (r.localAddr.empty()) return false;
  auto local = parseIP(hostOf(r.localAddr));
  return local && *local == *remote;
}

std::string deviceName(std::string_view ua) {
  std::string_view system;
  // The order decides, because user agents contain each other's words: Android ones also say
  // "Linux", iPhone ones "like Mac OS X", and Xbox ones "Windows". The narrower name has to be
  // tested before the broader one.
  if (contains(ua, "iPhone")) system = "iPhone";
  else if (contains(ua, "iPad")) system = "iPad";
  else if (contains(ua, "Android") && (contains(ua, "TV") || contains(ua, "AFT"))) system = "Android TV";
  else if (contains(ua, "Android")) system = "Android";
  else if (contains(ua, "CrOS")) system = "ChromeOS";
  else if (contains(ua, "Xbox")) system = "Xbox";
  else if (contains(ua, "PlayStation")) system = "PlayStation";
  else if (contains(ua, "Tizen") || contains(ua, "Web0S") || contains(ua, "webOS")) system = "Smart TV";
  else if (contains(ua, "Windows")) system = "Windows";
  else if (contains(ua, "Macintosh") || contains(ua, "Mac OS X")) system = "Mac";
  else if (contains(ua, "Linux")) system = "Linux";

  std::string_view browser;
  // Edge, Samsung Internet and Opera also send "Chrome/", and Chrome sends "Safari/", so Chrome
  // comes after those three and Safari last.
  if (contains(ua, "Edg/") || contains(ua, "EdgA/") || contains(ua, "EdgiOS/")) browser = "Edge";
  else if (contains(ua, "SamsungBrowser/")) browser = "Samsung Internet";
  else if (contains(ua, "Firefox/") || contains(ua, "FxiOS/")) browser = "Firefox";
  else if (contains(ua, "OPR/")) browser = "Opera";
  else if (contains(ua, "Chrome/") || contains(ua, "CriOS/")) browser = "Chrome";
  else if (contains(ua, "Safari/")) browser = "Safari";

  if (!browser.empty() && !system.empty()) return fmt::format("{} on {}", browser, system);
  if (!browser.empty()) return std::string(browser);
  if (!system.empty()) return std::string(system);
  return "Unknown device";
}

void writeTooManyAttempts(ResponseWriter& w) {
  // Both limiters give one attempt back every 6 seconds.
  w.header().set("Retry-After", "6");
  writeError(w, 429, TooManyAttemptsText);
}

// --- the session cookie ---

void setSessionCookie(ResponseWriter& w, const Request& r, std::string_view token, bool remember) {
  std::string c = fmt::format("{}={}; Path=/", SessionCookie, token);
  // 2592000 seconds is 30 days. Without Max-Age the browser drops the cookie when its own session
  // ends.
  if (remember) c += "; Max-Age=2592000";
  c += "; HttpOnly";
  // Set only over TLS: browsers reject a Secure cookie from a plain HTTP address, and signing in
  // there would not stick.
  if (r.tls) c += "; Secure";
  c += "; SameSite=Strict";
  w.header().add("Set-Cookie", c);
}

void clearSessionCookie(ResponseWriter& w, const Request& r) {
  // A browser replaces a cookie only when name, domain and path agree, so Path=/ must stay the
  // same as in setSessionCookie. Max-Age=0 makes it expire at once.
  std::string c = fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", SessionCookie);
  if (r.tls) c += "; Secure";
  w.header().add("Set-Cookie", c);
}

// --- the frame ---

namespace {

// The frame's own answers: the signed-in guard's.
constexpr ErrorAnswer kFrameErrors[] = {
    {&ErrNotSignedIn, 401},
};

// "METHOD /path/{}": two patterns with the same shape answer the same requests.
std::string routeShape(std::string_view pattern) {
  // "GET /icon/{name}" and "GET /icon/{id}" both become "GET /icon/{}". The method stays in the
  // shape, so a GET and a POST on one path don't collide.
  std::string out;
  bool inWildcard = false;
  for (char c : pattern) {
    if (c == '{') inWildcard = true;
    if (!inWildcard) out += c;
    if (c == '}') {
      inWildcard = false;
      out += "{}";
    }
  }
  return out;
}

// Each letter may appear once, and A needs an S before it: "SA" and "" pass, "AS", "A" and "SS"
// don't.
bool validGuards(std::string_view g) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (g[i] != 'S' && g[i] != 'A' && g[i] != 'R' && g[i] != 'L') return false;
    if (g.find(g[i], i + 1) != std::string_view::npos) return false;
  }
  // The admin check reads the person the sign-in check attached.
  auto a = g.find('A');
  return a == std::string_view::npos || g.substr(0, a).find('S') != std::string_view::npos;
}

}  // namespace

Frame::Frame(FrameOptions opts)
    : opts_(std::move(opts)),
      log_(opts_.log),
      limiter_(10, std::chrono::seconds(6), opts_.now ? opts_.now : systemClock()),
      lookupLimiter_(10, std::chrono::seconds(6), opts_.now ? opts_.now : systemClock()),
      presence_(opts_.presence),
      csp_(contentSecurityPolicy(opts_.secureDomain)) {
  // A tracker given in the options is borrowed and must outlive the frame; otherwise the frame
  // owns one. Either way presence_ is set from here on, and signedIn uses it without a check.
  if (!presence_) {
    ownPresence_ = std::make_unique<presence::Tracker>();
    presence_ = ownPresence_.get();
  }
  (void)errors_.add(kFrameErrors);
}

Frame::~Frame() = default;

// Takes the whole group or nothing: rows are checked against local copies first, and members
// change only once nothing can be refused. Groups must be added before Handler(), which registers
// the rows present at that moment.
Result<void> Frame::add(EndpointGroup& group) {
  auto rows = group.routes();
  std::vector<std::string> shapes;
  for (const auto& row : rows) {
    auto sp = row.pattern.find(' ');
    if (sp == std::string::npos || sp == 0 || !row.pattern.substr(sp + 1).starts_with('/') || !row.handler ||
        !validGuards(row.guards))
      return fail(ErrBadRoute.withSuffix(fmt::format("\"{}\" guarded \"{}\"", row.pattern, row.guards)));
    auto shape = routeShape(row.pattern);
    // Looks in both lists, since shapes_ doesn't yet hold this group's own rows and two of them
    // could clash.
    if (std::find(shapes_.begin(), shapes_.end(), shape) != shapes_.end() ||
        std::find(shapes.begin(), shapes.end(), shape) != shapes.end())
      return fail(ErrDuplicateRoute.withSuffix(row.pattern));
    shapes.push_back(std::move(shape));
  }
  // The last step that can refuse, and it adds nothing when it does; moving it below the next
  // lines would leave routes behind from a rejected group.
  HP_CHECK(errors_.add(group.errorAnswers()));
  // Copies from the rows, so it has to come before they are moved into rows_.
  for (auto& row : rows) table_.push_back(RouteInfo{row.pattern, row.guards, row.bodyCapBytes, row.secretAnswer});
  shapes_.insert(shapes_.end(), shapes.begin(), shapes.end());
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  return ok();
}

const std::string& Frame::machineHost() {
  if (machineHost_.empty()) machineHost_ = opts_.hostName.empty() ? platform::HostName() : opts_.hostName;
  return machineHost_;
}

server::Handler Frame::Handler() {
  machineHost();
  Router r;
  registerRoutes(r);
  return chain(r.handler());
}

// For "SR" the limiter is wrapped first and the sign-in check goes around it, so a signed-out
// request is refused before it uses up an attempt. R and L draw on separate limiters, so running
// out of one leaves the other untouched.
server::Handler Frame::guarded(std::string_view guards, server::Handler handler) {
  // Innermost first, so the first letter ends up outermost.
  for (auto g = guards.rbegin(); g != guards.rend(); ++g) {
    if (*g == 'S') handler = signedIn(std::move(handler));
    if (*g == 'A') handler = adminOnly(std::move(handler));
    if (*g == 'R') handler = rateLimitedBy(std::move(handler), limiter_);
    if (*g == 'L') handler = rateLimitedBy(std::move(handler), lookupLimiter_);
  }
  return handler;
}

void Frame::registerRoutes(Router& r) {
  for (const auto& row : rows_) {
    auto h = guarded(row.guards, row.handler);
    // Compression wraps the guarded handler and runs after it returns, when the answer is
    // complete. Rows marked secretAnswer are registered without it.
    if (!row.secretAnswer)
      h = [h = std::move(h)](ResponseWriter& w, Request& req) {
        h(w, req);
        compressJSONAnswer(w, req);
      };
    r.handle(row.pattern, std::move(h));
  }
  // Gives an unknown API path a JSON 404; without it the path would fall to the web app's handler
  // below.
  r.handle("/api/", [](ResponseWriter& w, Request&) { writeError(w, 404, "no such API endpoint"); });
  // Captures its own shared pointer to the web files, which keeps them alive as long as this
  // handler.
  r.handle("/", [web = opts_.web](ResponseWriter& w, Request& req) { serveApp(w, req, web.get()); });
}

server::Handler Frame::chain(server::Handler routes) {
  // hostCheck reads machineHost_ directly, so the name must be looked up before the first request;
  // this covers callers that use chain without Handler().
  machineHost();
  // Outermost first. A wrong host is turned away before logging and security headers, while a csrf
  // refusal gets both. An exception skips the line logRequests writes, so recoverer, outside it,
  // does its own logging.
  return recoverer(hostCheck(logRequests(securityHeaders(csrf(limitBody(std::move(routes)))))));
}

server::Handler Frame::recoverer(server::Handler next) {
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
      // Passes on to the caller instead of becoming a 500. This clause must stay first, as the
      // catch-all below would swallow it.
      throw;
    } catch (const std::exception& e) {
      fail500(e.what());
    } catch (...) {
      fail500("unknown exception");
    }
  };
}

std::string Frame::secureURL() const { return opts_.secure ? opts_.secure->URL() : std::string(); }

std::string Frame::secureName() const {
  std::string url = secureURL();
  auto scheme = url.find("://");
  if (url.empty() || scheme == std::string::npos) return {};
  std::string_view authority = std::string_view(url).substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto host = hostOnly(authority);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

server::Handler Frame::hostCheck(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    // The secure name only ever adds a host, and asking the secure address for it costs a
    // lock there: only a host refused without it is tried again with it.
    const auto host = r.host();
    if (!allowedHost(host, machineHost_, {}) && !allowedHost(host, machineHost_, secureName())) {
      writePlain(w, 421, WrongHostText);
      return;
    }
    next(w, r);
  };
}

server::Handler Frame::logRequests(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    if (!isAPI(r.path)) return next(w, r);
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // What follows the prefix identifies an invite, so the log gets an ellipsis in its place.
    std::string path = r.path.starts_with("/api/invites/") ? std::string("/api/invites/\u2026") : r.path;
    log_.info("api", {{"method", r.method}, {"path", path}, {"status", w.status()}, {"ms", ms}});
  };
}

server::Handler Frame::securityHeaders(server::Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    auto& h = w.header();
    // Nothing before this wrapper sets a header, so an empty set needs no search for one to
    // replace.
    const bool fresh = h.fields().empty();
    if (fresh) h.reserve(16);
    // add appends without looking for an existing field, which is right only while the set starts
    // empty and each name below is put once.
    auto put = [&](std::string_view name, std::string_view value) { fresh ? h.add(name, value) : h.set(name, value); };
    put("Content-Security-Policy", csp_);
    put("X-Content-Type-Options", "nosniff");
    put("X-Frame-Options", "DENY");
    put("Referrer-Policy", "no-referrer");
    put("Cross-Origin-Opener-Policy", "same-origin");
    put("Permissions-Policy", "camera=(), microphone=(), geolocation=(), gamepad=(self), fullscreen=(self)");
    // 31536000 seconds is 365 days. Browsers ignore this header over plain HTTP, so it is sent
    // only on TLS.
    if (r.tls) put("Strict-Transport-Security", "max-age=31536000");
    next(w, r);
  };
}

server::Handler Frame::csrf(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    // GET and HEAD skip both checks, so handlers for them must not change anything on a visitor's
    // behalf.
    if (isAPI(r.path) && r.method != "GET" && r.method != "HEAD") {
      // A page on another origin can't add a custom header without a CORS preflight, so its plain
      // form posts stop here.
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

server::Handler Frame::limitBody(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    if (!r.body.empty() && isAPI(r.path) && r.body.size() > bodyLimitFor(r.method, r.path)) {
      // The listener read with a larger cap than this route allows.
      r.body.clear();
      // Marks the request and lets it go on rather than answering here, so the route's guards
      // still speak first: a signed-out sender of a large body to an S route gets the 401.
      r.bodyTooLarge = true;
    }
    next(w, r);
  };
}

server::Handler Frame::rateLimitedBy(server::Handler next, rateLimiter& budget) {
  // The budget is one of the frame's two limiters, held by reference, so routes with the same
  // letter share one count per address. Successful attempts use it up too.
  return [&budget, next](ResponseWriter& w, Request& r) {
    if (!budget.allow(clientIP(r))) return writeTooManyAttempts(w);
    next(w, r);
  };
}

server::Handler Frame::signedIn(server::Handler next) {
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
      // Only a session that is really gone clears the cookie. Another failure, such as a store
      // that can't answer just now, leaves it, so the person is still signed in once it recovers.
      if (is(who.error(), ErrNotSignedIn)) clearSessionCookie(w, r);
      answerError(w, r, who.error());
      return;
    }
    // Must run before the moves below, which empty the user and session it reads.
    presence_->Seen(presence::Device{.SessionID = who->session.ID,
                                     .UserID = who->user.ID,
                                     .Username = who->user.Username,
                                     .Color = who->user.Color,
                                     .Device = who->session.Device,
                                     .IP = clientIP(r)});
    r.values[userKey] = std::move(who->user);
    r.values[sessionKey] = std::move(who->session);
    next(w, r);
  };
}

server::Handler Frame::adminOnly(server::Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    if (!isAdmin(r)) {
      writeError(w, 403, "only an admin can do that");
      return;
    }
    next(w, r);
  };
}

void Frame::answerError(ResponseWriter& w, const Request& r, const Error& err) const {
  // An error with a row gets that row's status and text and isn't logged; one without goes to the
  // log in full, while the person sees only a general message.
  if (auto a = errors_.find(err)) {
    if (a->status == 503) w.header().set("Retry-After", "2");  // busy for a moment only
    return writeError(w, a->status, a->text);
  }
  // Nobody is waiting for an answer any more.
  if (r.ctx.done()) return;
  log_.error("request failed", {{"path", r.path}, {"err", err}});
  writeError(w, 500, CheckLogText);
}

}  // namespace hp::server
