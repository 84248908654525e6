// Setup, sign-in and the signed-in person's own account; the admin's account list, invites
// and deletions.

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json.h"
#include "core/random.h"
#include "server/server.h"

namespace hp::server {

namespace {

// Answers the browser's account requests, from first-run setup to deleting people. Handlers read
// the JSON body, call the account service in opts_.auth and turn its errors into answers through
// authError. Setup, sign-in, invites and handoffs all end in startSession, which makes the session
// and sets its cookie; password sign-in goes through startLogin first, for a second factor. The
// setup code and the handoff tokens live only in memory, each behind its own mutex. Handlers that
// end sessions tell presence_ to forget them once the account service has succeeded.
constexpr std::string_view TooManyTries = "too many attempts from this device; wait a moment and try again";
constexpr std::chrono::seconds HandoffFor{60};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The address as 16 bytes (IPv4 as IPv4-mapped IPv6), so both families compare alike.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// True for ::1 exactly and for the whole 127.x.x.x range, which parseIP stores as mapped IPv6 with
// 127 in byte 12.
bool isLoopback(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
                a[11] == 0xff;
  return a == v6loop || (mapped && a[12] == 127);
}

// The host part of an "ip:port" / "[ip]:port" / "ip" address.
std::string hostOf(std::string_view a) {
  Request r;
  r.remoteAddr = std::string(a);
  return clientIP(r);
}

nlohmann::json userJSON(const User& u) {
  return {{"id", u.ID}, {"username", u.Username}, {"role", u.Role}, {"color", u.Color}};
}

// Credentials: "remember" absent means remember.
struct credentials {
  std::string username;
  std::string password;
  bool remember = true;
  std::string code;
};

bool decodeCredentials(const nlohmann::json& v, credentials& c, bool withCode) {
  ObjectReader r(v);
  r.field("username", c.username).field("password", c.password);
  // Optional, so that an absent "remember" can be told from an explicit false; only the absent one
  // turns into true.
  std::optional<bool> remember;
  r.field("remember", remember);
  if (withCode) r.field("code", c.code);
  if (!v.is_object() || !r.finish()) return false;
  c.remember = remember.value_or(true);
  return true;
}


std::string newSetupCode() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (!fillRandom(b)) std::abort();  // no secure randomness: nothing here can be trusted
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    // 2^32 is 4,294,967,296, so a plain remainder would give 000000 to 967295 one extra chance
    // each. Draws from 4,294,000,000 up are thrown away and drawn again; 1,234,567 gives "234567"
    // and 42 gives "000042".
    constexpr std::uint32_t limit = 4294000000u;  // a multiple of 1,000,000
    if (v < limit) return fmt::format("{:06d}", v % 1000000);
  }
}

}  // namespace

bool fromThisPC(const Request& r) {
  auto remote = parseIP(clientIP(r));
  if (!remote) return false;
  if (isLoopback(*remote)) return true;
  if (r.localAddr.empty()) return false;
  auto local = parseIP(hostOf(r.localAddr));
  return local && *local == *remote;
}

std::string deviceName(std::string_view ua) {
  std::string_view system;
  // The order matters, as user agents name several systems: iPhones also say "Mac OS X", Android
  // and Tizen also say "Linux", and Xbox also says "Windows". The narrower name has to be tested
  // before the broader one.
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
  // Edge, Samsung Internet and Opera also carry "Chrome/", and Chrome carries "Safari/", so those
  // two come last. An agent with "Windows", "Chrome/", "Safari/" and "Edg/" ends up as "Edge on
  // Windows".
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

// ---- cookies ----

void Server::setSessionCookie(ResponseWriter& w, const Request& r, const std::string& token, bool remember) {
  std::string c = fmt::format("{}={}; Path=/", SessionCookie, token);
  // 2,592,000 seconds is 30 days. Without Max-Age the cookie lasts only for the browser's own
  // session.
  if (remember) c += "; Max-Age=2592000";
  c += "; HttpOnly";
  // Browsers don't send a Secure cookie back over plain HTTP, so setting it there would leave the
  // person signed out on the next request.
  if (r.tls) c += "; Secure";
  c += "; SameSite=Strict";
  w.header().add("Set-Cookie", c);
}

// The cookie header has to be added before writeJSON sends the answer. If the session can't be
// made, the error goes out and no cookie is set.
void Server::startSession(ResponseWriter& w, const Request& r, const User& u, bool remember) {
  auto token = opts_.auth->CreateSession(r.ctx, u.ID, deviceName(r.header.get("User-Agent")), remember);
  if (!token) return authError(w, r, token.error());
  setSessionCookie(w, r, *token, remember);
  writeJSON(w, 200, userJSON(u));
}

void Server::startLogin(ResponseWriter& w, const Request& r, const User& u, bool remember) {
  auto ticket = opts_.auth->SecondFactorTicket(r.ctx, u);
  if (!ticket) return authError(w, r, ticket.error());
  // A non-empty ticket means a second factor is still owed: the browser gets the ticket but no
  // session or cookie yet.
  if (!ticket->empty()) return writeJSON(w, 200, {{"needs2fa", true}, {"ticket", *ticket}});
  startSession(w, r, u, remember);
}

// ---- setup code ----

std::string Server::SetupCode(const Context& ctx) {
  if (!opts_.auth) return {};
  // Counted before taking the lock, so the mutex isn't held during the account service's work.
  auto n = opts_.auth->CountUsers(ctx);
  std::lock_guard lk(setup_.mu);
  // When the count fails, the code made earlier, if there is one, stays as it is; a new one is
  // made only once the count is known to be zero.
  if (!n) return setup_.code;
  if (*n > 0) {
    setup_.code.clear();
    return {};
  }
  if (setup_.code.empty()) {
    setup_.code = newSetupCode();
    log_.info("setup code for adding the first account from another device");
  }
  return setup_.code;
}

bool Server::checkSetupCode(const Context& ctx, std::string_view typed) {
  // Must run before the lock below: SetupCode takes the same mutex, which isn't recursive, so
  // calling it while holding the lock would deadlock.
  auto current = SetupCode(ctx);
  std::string digits;
  // Only digits count, so "123 456" and "123-456" both match the code 123456.
  for (char c : typed)
    if (c >= '0' && c <= '9') digits += c;
  std::lock_guard lk(setup_.mu);
  // The code may have been replaced between SetupCode and this lock, so the copy is compared with
  // the stored one again. The length test must come before CRYPTO_memcmp, which reads
  // current.size() bytes from both sides; its time doesn't depend on where the digits differ.
  if (!current.empty() && current == setup_.code && digits.size() == current.size() &&
      CRYPTO_memcmp(digits.data(), current.data(), current.size()) == 0)
    return true;
  // Wrong tries are counted across all devices. The 30th replaces the code, so the old one stops
  // working and the person has to read the new one.
  if (++setup_.failures >= 30) {
    setup_.failures = 0;
    setup_.code = newSetupCode();
    log_.warn("too many wrong setup codes; made a new one");
  }
  return false;
}

// ---- endpoints ----

void Server::handleStatus(ResponseWriter& w, Request& r) {
  // Without an account service the count is taken as zero, so the status reports that setup is
  // needed.
  auto n = opts_.auth ? opts_.auth->CountUsers(r.ctx) : Result<std::int64_t>(0);
  if (!n) return authError(w, r, n.error());
  nlohmann::json v{{"needsSetup", *n == 0}, {"serverName", serverName(r)}, {"version", opts_.version}};
  if (*n == 0 && !fromThisPC(r)) v["setupCodeRequired"] = true;
  if (auto url = secureURL(); !url.empty()) v["secureUrl"] = url;
  writeJSON(w, 200, v);
}

void Server::handleSetup(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readJSON(r, c, [](const nlohmann::json& v, credentials& c) { return decodeCredentials(v, c, true); });
      !got)
    return writeError(w, 400, got.error().message());
  if (!fromThisPC(r)) {
    // Tried before the code is looked at, so a request refused here doesn't add to the wrong
    // tries. The 6 in Retry-After matches the limiter's six-second step and should change with it.
    if (!setup_.limiter.allow(clientIP(r))) {
      w.header().set("Retry-After", "6");
      return writeError(w, 429, TooManyTries);
    }
    // An empty code is answered here, so it doesn't count as a wrong try.
    if (c.code.empty()) return writeError(w, 403, "enter the setup code shown in the Hearthplay window on your PC");
    if (!checkSetupCode(r.ctx, c.code))
      return writeError(w, 403, "that setup code isn't right; check the Hearthplay window on your PC");
  }
  auto u = opts_.auth->CreateFirstAdmin(r.ctx, c.username, c.password);
  if (!u) return authError(w, r, u.error());
  {
    // The code has done its work.
    std::lock_guard lk(setup_.mu);
    setup_.code.clear();
  }
  // The first admin is always remembered, whatever the body's "remember" said.
  startSession(w, r, *u, true);
}

void Server::handleLogin(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readJSON(r, c, [](const nlohmann::json& v, credentials& c) { return decodeCredentials(v, c, false); });
      !got)
    return writeError(w, 400, got.error().message());
  auto u = opts_.auth->Login(r.ctx, c.username, c.password, clientIP(r));
  if (!u) return authError(w, r, u.error());
  startLogin(w, r, *u, c.remember);
}

void Server::handleLogout(ResponseWriter& w, Request& r) {
  // A request without the cookie still has it cleared and gets 204, so signing out twice is fine.
  // If Logout fails, the cookie stays and the browser can try again.
  if (auto token = r.cookie(SessionCookie); token && opts_.auth) {
    auto id = opts_.auth->Logout(r.ctx, *token);
    if (!id) return authError(w, r, id.error());
    if (*id) presence_->Forget(*id);
  }
  clearSessionCookie(w, r);
  w.writeHeader(204);
}

void Server::handleInviteInfo(ResponseWriter& w, Request& r) {
  auto role = opts_.auth->InviteRole(r.ctx, r.pathValue("token"));
  if (!role) return authError(w, r, role.error());
  writeJSON(w, 200, {{"role", *role}, {"serverName", serverName(r)}});
}

void Server::handleInviteAccept(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readJSON(r, c, [](const nlohmann::json& v, credentials& c) { return decodeCredentials(v, c, false); });
      !got)
    return writeError(w, 400, got.error().message());
  auto u = opts_.auth->AcceptInvite(r.ctx, r.pathValue("token"), c.username, c.password);
  if (!u) return authError(w, r, u.error());
  startSession(w, r, *u, c.remember);
}

void Server::handleMe(ResponseWriter& w, Request& r) {
  const auto* u = userFrom(r);
  auto [prefs, err] = opts_.auth->Prefs(r.ctx, u->ID);
  // Failing to read preferences is only logged; the answer still goes out with the prefs that came
  // back, so the person's page isn't blocked by it.
  if (!err) log_.warn("couldn't read preferences", {{"user", u->ID}, {"err", err.error()}});
  writeJSON(w, 200, {{"user", userJSON(*u)}, {"prefs", auth::encodePrefs(prefs)}});
}

void Server::handleSetPrefs(ResponseWriter& w, Request& r) {
  // Decoding starts from zero(), not from the stored preferences, so nothing stored is merged in
  // here. The answer echoes what was decoded and saved.
  auto p = auth::Prefs::zero();
  if (auto got = readJSON(r, p, [](const nlohmann::json& v, auth::Prefs& p) { return auth::decodePrefs(v, p, true).has_value(); });
      !got)
    return writeError(w, 400, got.error().message());
  if (auto res = opts_.auth->SetPrefs(r.ctx, userFrom(r)->ID, p); !res) return authError(w, r, res.error());
  writeJSON(w, 200, auth::encodePrefs(p));
}

void Server::handleChangePassword(ResponseWriter& w, Request& r) {
  std::string current, next;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("current", current).field("next", next); }); !got)
    return writeError(w, 400, got.error().message());
  const auto* u = userFrom(r);
  const auto* s = sessionFrom(r);
  if (auto res = opts_.auth->ChangePassword(r.ctx, u->ID, s->ID, current, next); !res)
    return authError(w, r, res.error());
  // Passing the current session's id spares it, so the browser that changed the password stays
  // present while the person's other sessions are forgotten.
  presence_->ForgetUser(u->ID, s->ID);
  w.writeHeader(204);
}

void Server::handleSessions(ResponseWriter& w, Request& r) {
  auto list = opts_.auth->ListSessions(r.ctx, userFrom(r)->ID);
  if (!list) return authError(w, r, list.error());
  auto mine = sessionFrom(r)->ID;
  auto out = nlohmann::json::array();
  for (const auto& s : *list)
    out.push_back({{"id", s.ID},
                   {"device", s.Device},
                   {"createdAt", formatJSONTime(s.CreatedAt)},
                   {"lastSeen", formatJSONTime(s.LastSeen)},
                   {"current", s.ID == mine}});
  writeJSON(w, 200, out);
}

void Server::handleRevokeSession(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad session id");
  if (auto res = opts_.auth->RevokeSession(r.ctx, userFrom(r)->ID, *id); !res) return authError(w, r, res.error());
  presence_->Forget(*id);
  // Ending the session this request came with also clears its cookie, as the browser would
  // otherwise keep a token that no longer works.
  if (*id == sessionFrom(r)->ID) clearSessionCookie(w, r);
  w.writeHeader(204);
}

void Server::handleRevokeOthers(ResponseWriter& w, Request& r) {
  const auto* u = userFrom(r);
  const auto* s = sessionFrom(r);
  auto n = opts_.auth->RevokeOtherSessions(r.ctx, u->ID, s->ID);
  if (!n) return authError(w, r, n.error());
  presence_->ForgetUser(u->ID, s->ID);
  writeJSON(w, 200, {{"signedOut", *n}});
}

// ---- handoff to the secure address ----

std::string Server::secureURL() const { return opts_.secure ? opts_.secure->URL() : std::string(); }

Result<std::string> Server::newHandoff(std::int64_t userID) {
  HP_TRY(auto token, randomToken(32));
  auto now = now_();
  std::lock_guard lk(handoffs_.mu);
  // Each new handoff first sweeps out expired ones, so unused tokens don't pile up. The expiry
  // moment itself already counts as expired: a token made at second 100 works at 159 but not at
  // 160.
  std::erase_if(handoffs_.entries, [&](const auto& kv) { return !(now < kv.second.second); });
  handoffs_.entries[token] = {userID, now + HandoffFor};
  return token;
}

void Server::handleHandoffStart(ResponseWriter& w, Request& r) {
  auto url = secureURL();
  if (url.empty()) return writeError(w, 409, "the secure address isn't ready yet");
  auto token = newHandoff(userFrom(r)->ID);
  if (!token) return authError(w, r, token.error());
  // The token follows the "#" because browsers don't send the fragment when they load a page. It
  // reaches the server only in the body of the redeem request.
  writeJSON(w, 200, {{"url", url + "/handoff#" + *token}});
}

void Server::handleHandoffRedeem(ResponseWriter& w, Request& r) {
  if (!r.tls) return writeError(w, 403, "only on the secure address");
  std::string token;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("token", token); }); !got)
    return writeError(w, 400, got.error().message());
  std::optional<std::int64_t> userID;
  {
    std::lock_guard lk(handoffs_.mu);
    if (auto it = handoffs_.entries.find(token); it != handoffs_.entries.end()) {
      if (now_() < it->second.second) userID = it->second.first;
      // Erased even when expired, and under the same lock as the lookup, so two requests can't
      // both redeem one token. The user id has to be copied out first, as erasing ends the
      // iterator.
      handoffs_.entries.erase(it);
    }
  }
  // Unknown, already used and expired tokens all get this same answer.
  if (!userID) return writeError(w, 410, "that link has expired; sign in instead");
  // Looked up again because the account may have been deleted after the token was made.
  auto u = opts_.auth->UserByID(r.ctx, *userID);
  if (!u) return authError(w, r, u.error());
  auto device = deviceName(r.header.get("User-Agent"));
  opts_.auth->audit(r.ctx, u->ID, "session.handoff", device);
  startSession(w, r, *u, true);
}

// ---- admin ----

void Server::handleAdminUsers(ResponseWriter& w, Request& r) {
  auto users = opts_.auth->Profiles(r.ctx);
  if (!users) return authError(w, r, users.error());
  auto out = nlohmann::json::array();
  for (const auto& u : *users) out.push_back(userJSON(u));
  writeJSON(w, 200, out);
}

void Server::handleCreateInvite(ResponseWriter& w, Request& r) {
  std::string role;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("role", role); }); !got)
    return writeError(w, 400, got.error().message());
  if (!auth::validRole(role)) return writeError(w, 400, "role must be admin, member or restricted");
  auto inv = opts_.auth->CreateInvite(r.ctx, userFrom(r)->ID, role);
  if (!inv) return authError(w, r, inv.error());
  // Only a path is returned, with no host, so the caller has to put the server's address in front
  // of it. The invite's first part is its token, the second its expiry.
  writeJSON(w, 201, {{"path", "/join/" + inv->first}, {"role", role}, {"expiresAt", formatJSONTime(inv->second)}});
}

void Server::handleDeleteUser(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  if (auto res = opts_.auth->DeleteUser(r.ctx, userFrom(r)->ID, *id); !res) return authError(w, r, res.error());
  // Zero stands for no session to spare, so all of the deleted person's sessions are forgotten.
  presence_->ForgetUser(*id, 0);
  w.writeHeader(204);
}

}  // namespace hp::server
