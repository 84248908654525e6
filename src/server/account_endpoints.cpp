// Setup, sign-in and the signed-in person's own account; the admin's account list, invites
// and deletions.
#include "server/account_endpoints.h"

#include <openssl/crypto.h>

#include <array>
#include <optional>

#include "core/json.h"
#include "core/random.h"

namespace hp::server {

namespace {

constexpr std::chrono::seconds HandoffFor{60};

nlohmann::json userJSON(const User& u) {
  return {{"id", u.ID}, {"username", u.Username}, {"role", u.Role}, {"color", u.Color}};
}

// Credentials: "remember" absent means remember; "code" only in a setup.
struct credentials {
  std::string username;
  std::string password;
  bool remember = true;
  std::string code;
};

Result<void> readCredentials(const Request& r, credentials& c, bool withCode) {
  // Optional, to tell an absent member from an explicit false; only the absent one becomes true.
  std::optional<bool> remember;
  HP_CHECK(readObject(r, [&](ObjectReader& rd) {
    rd.field("username", c.username).field("password", c.password).field("remember", remember);
    if (withCode) rd.field("code", c.code);
  }));
  c.remember = remember.value_or(true);
  return ok();
}

std::string newSetupCode() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (!fillRandom(b)) std::abort();  // no secure randomness: nothing here can be trusted
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    // 32 bits give 4,294,967,296 values: 4,294 full millions and 967,296 left over. Those left
    // over are drawn again, as they would make the lower codes slightly likelier. A draw of
    // 4,293,000,042 gives "000042".
    constexpr std::uint32_t limit = 4294000000u;  // a multiple of 1,000,000
    if (v < limit) return fmt::format("{:06d}", v % 1000000);
  }
}

}  // namespace

// setup_ reads opts_.now because the parameter has been moved from by then, so opts_ has to be
// declared before setup_ in the class.
AccountEndpoints::AccountEndpoints(Frame& frame, auth::Service& auth, Options opts)
    : frame_(frame), auth_(auth), opts_(std::move(opts)), setup_(opts_.now) {}

std::span<const Route<AccountEndpoints>> AccountEndpoints::Routes() {
  using A = AccountEndpoints;
  // Static, so the returned span stays valid. The handlers that use userFrom or sessionFrom
  // without a null check are all on rows with an S; keep it so when adding one.
  static constexpr Route<A> rows[] = {
      {"GET /api/status", "", &A::handleStatus},
      {"POST /api/setup", "R", &A::handleSetup, kSecretAnswer},
      {"POST /api/login", "R", &A::handleLogin, kSecretAnswer},
      {"POST /api/logout", "", &A::handleLogout},
      {"GET /api/invites/{token}", "L", &A::handleInviteInfo},
      {"POST /api/invites/{token}/accept", "R", &A::handleInviteAccept, kSecretAnswer},
      {"GET /api/me", "S", &A::handleMe},
      {"PUT /api/me/prefs", "S", &A::handleSetPrefs, kLargeJSONBodyCapBytes},
      {"POST /api/me/password", "SR", &A::handleChangePassword},
      {"GET /api/me/sessions", "S", &A::handleSessions},
      {"DELETE /api/me/sessions/{id}", "S", &A::handleRevokeSession},
      {"POST /api/me/sessions/revoke-others", "S", &A::handleRevokeOthers},
      {"POST /api/me/handoff", "S", &A::handleHandoffStart, kSecretAnswer},
      {"POST /api/handoff", "R", &A::handleHandoffRedeem, kSecretAnswer},
      {"GET /api/admin/users", "SA", &A::handleAdminUsers},
      {"POST /api/admin/invites", "SA", &A::handleCreateInvite, kSecretAnswer},
      {"DELETE /api/admin/users/{id}", "SA", &A::handleDeleteUser},
  };
  return rows;
}

std::span<const ErrorAnswer> AccountEndpoints::errorAnswers() const {
  static constexpr ErrorAnswer rows[] = {
      {&auth::ErrWrongPassword, 401},   {&auth::ErrNotSignedIn, 401},      {&auth::ErrTooManyAttempts, 429}, {&auth::ErrBusy, 503},
      {&auth::ErrSetupDone, 409},       {&auth::ErrUsernameTaken, 409},    {&auth::ErrLastAdmin, 409},
      {&auth::ErrBadUsername, 400},     {&auth::ErrPasswordTooShort, 400}, {&auth::ErrPasswordTooLong, 400},
      {&auth::ErrBadPrefs, 400},        {&settings::ErrServerName, 400},   {&auth::ErrBadInvite, 410},
      {&auth::ErrUnknownItem, 404},
  };
  return rows;
}

std::string AccountEndpoints::serverName(const Request& r) const {
  return opts_.settings ? opts_.settings->ServerName(r.ctx) : std::string("hearthplay");
}

// ---- signing in ----

void AccountEndpoints::startSession(ResponseWriter& w, const Request& r, const User& u, bool remember) {
  // The session is made before anything is written, so a failure can still be answered as an
  // error. `remember` goes to the session and the cookie alike, to keep the two in step.
  auto token = auth_.CreateSession(r.ctx, u.ID, deviceName(r.header.get("User-Agent")), remember);
  if (!token) return frame_.answerError(w, r, token.error());
  setSessionCookie(w, r, *token, remember);
  writeJSON(w, 200, userJSON(u));
}

void AccountEndpoints::startLogin(ResponseWriter& w, const Request& r, const User& u, bool remember) {
  // When a second factor is needed, the answer is a ticket, with no session or cookie yet.
  // `remember` is passed on now because the choice came with this request. Setup, invites and
  // handoffs call startSession directly.
  auto second = auth_.StartSecondFactor(r.ctx, u.ID, remember);
  if (!second) return frame_.answerError(w, r, second.error());
  if (second->needed) return writeJSON(w, 200, {{"needs2fa", true}, {"ticket", second->ticket}});
  startSession(w, r, u, remember);
}

// ---- setup code ----

std::string AccountEndpoints::SetupCode(const Context& ctx) {
  // Counted before the lock is taken, so nobody waits for setup_ during the count. If the count
  // fails, the code already held is returned, empty if there is none.
  auto n = auth_.CountUsers(ctx);
  std::lock_guard lk(setup_.mu);
  if (!n) return setup_.code;
  if (*n > 0) {
    setup_.code.clear();
    return {};
  }
  // The code is made on first need and then stays the same between calls, until setup is done or
  // too many wrong tries replace it. The log line tells that it exists, not what it is.
  if (setup_.code.empty()) {
    setup_.code = newSetupCode();
    frame_.log().info("setup code for adding the first account from another device");
  }
  return setup_.code;
}

bool AccountEndpoints::checkSetupCode(const Context& ctx, std::string_view typed) {
  // SetupCode locks setup_.mu itself, so it has to return before the lock below is taken. Once an
  // account exists it returns an empty code, which no input matches.
  auto current = SetupCode(ctx);
  std::string digits;
  // Spaces and dashes are ignored: "123 456" and "123-456" both give 123456.
  for (char c : typed)
    if (c >= '0' && c <= '9') digits += c;
  std::lock_guard lk(setup_.mu);
  // The code may have been replaced between the call above and this lock, hence the second look at
  // setup_.code. Sizes are compared before CRYPTO_memcmp, which reads that many bytes from both
  // and takes the same time wherever they differ.
  if (!current.empty() && current == setup_.code && digits.size() == current.size() &&
      CRYPTO_memcmp(digits.data(), current.data(), current.size()) == 0)
    return true;
  // Counts wrong tries from all devices together, and a right one doesn't reset it. The 30th
  // replaces the code and starts the count again.
  if (++setup_.failures >= 30) {
    setup_.failures = 0;
    setup_.code = newSetupCode();
    frame_.log().warn("too many wrong setup codes; made a new one");
  }
  return false;
}

// ---- endpoints ----

void AccountEndpoints::handleStatus(ResponseWriter& w, Request& r) {
  auto n = auth_.CountUsers(r.ctx);
  if (!n) return frame_.answerError(w, r, n.error());
  nlohmann::json v{{"needsSetup", *n == 0}, {"serverName", serverName(r)}, {"version", opts_.version}};
  // The same fromThisPC test as in handleSetup, so a code is announced just when one will be
  // demanded. Otherwise the member is left out, not sent as false.
  if (*n == 0 && !fromThisPC(r)) v["setupCodeRequired"] = true;
  if (auto url = frame_.secureURL(); !url.empty()) v["secureUrl"] = url;
  writeJSON(w, 200, v);
}

void AccountEndpoints::handleSetup(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readCredentials(r, c, true); !got) return writeBodyError(w, got.error());
  if (!fromThisPC(r)) {
    // Ahead of the code checks, so a request with an empty code goes through the limiter too.
    if (!setup_.limiter.allow(clientIP(r))) return writeTooManyAttempts(w);
    if (c.code.empty()) return writeError(w, 403, "enter the setup code shown in the Hearthplay window on your PC");
    if (!checkSetupCode(r.ctx, c.code))
      return writeError(w, 403, "that setup code isn't right; check the Hearthplay window on your PC");
  }
  auto u = auth_.CreateFirstAdmin(r.ctx, c.username, c.password);
  if (!u) return frame_.answerError(w, r, u.error());
  {
    // The code has done its work.
    std::lock_guard lk(setup_.mu);
    // Cleared only once the admin exists: a refused username or password leaves the code good for
    // another try.
    setup_.code.clear();
  }
  startSession(w, r, *u, true);
}

void AccountEndpoints::handleLogin(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readCredentials(r, c, false); !got) return writeBodyError(w, got.error());
  auto u = auth_.Login(r.ctx, c.username, c.password, clientIP(r));
  if (!u) return frame_.answerError(w, r, u.error());
  startLogin(w, r, *u, c.remember);
}

void AccountEndpoints::handleLogout(ResponseWriter& w, Request& r) {
  // No cookie is no error: 204 is sent all the same. If Logout fails, the cookie stays, so signing
  // out can be tried again.
  if (auto token = r.cookie(SessionCookie)) {
    auto id = auth_.Logout(r.ctx, *token);
    if (!id) return frame_.answerError(w, r, id.error());
    if (*id) frame_.Presence().Forget(*id);
  }
  clearSessionCookie(w, r);
  w.writeHeader(204);
}

void AccountEndpoints::handleInviteInfo(ResponseWriter& w, Request& r) {
  auto role = auth_.InviteRole(r.ctx, r.pathValue("token"));
  if (!role) return frame_.answerError(w, r, role.error());
  writeJSON(w, 200, {{"role", *role}, {"serverName", serverName(r)}});
}

void AccountEndpoints::handleInviteAccept(ResponseWriter& w, Request& r) {
  credentials c;
  if (auto got = readCredentials(r, c, false); !got) return writeBodyError(w, got.error());
  auto u = auth_.AcceptInvite(r.ctx, r.pathValue("token"), c.username, c.password);
  if (!u) return frame_.answerError(w, r, u.error());
  startSession(w, r, *u, c.remember);
}

void AccountEndpoints::handleMe(ResponseWriter& w, Request& r) {
  const auto* u = userFrom(r);
  auto [prefs, err] = auth_.Prefs(r.ctx, u->ID);
  // `err` is a result, false when the read failed. That is logged and the person still gets an
  // answer, with whatever prefs came back.
  if (!err) frame_.log().warn("couldn't read preferences", {{"user", u->ID}, {"err", err.error()}});
  writeJSON(w, 200, {{"user", userJSON(*u)}, {"prefs", auth::encodePrefs(prefs)}});
}

void AccountEndpoints::handleSetPrefs(ResponseWriter& w, Request& r) {
  // Starts from zero() and not from the stored preferences, so the body is not merged into what
  // was saved before.
  auto p = auth::Prefs::zero();
  if (auto got = readObject(r, [&](const nlohmann::json& v) { return auth::decodePrefs(v, p, true); }); !got)
    return writeBodyError(w, got.error());
  if (auto res = auth_.SetPrefs(r.ctx, userFrom(r)->ID, p); !res) return frame_.answerError(w, r, res.error());
  writeJSON(w, 200, auth::encodePrefs(p));
}

void AccountEndpoints::handleChangePassword(ResponseWriter& w, Request& r) {
  std::string current, next;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("current", current).field("next", next); }); !got)
    return writeBodyError(w, got.error());
  const auto* u = userFrom(r);
  const auto* s = sessionFrom(r);
  if (auto res = auth_.ChangePassword(r.ctx, u->ID, s->ID, current, next); !res)
    return frame_.answerError(w, r, res.error());
  // Done after the change has gone through, so a refused password leaves presence alone. This
  // session's id is passed as in handleRevokeOthers; handleDeleteUser passes 0, as it singles out
  // no session.
  frame_.Presence().ForgetUser(u->ID, s->ID);
  w.writeHeader(204);
}

void AccountEndpoints::handleSessions(ResponseWriter& w, Request& r) {
  auto list = auth_.ListSessions(r.ctx, userFrom(r)->ID);
  if (!list) return frame_.answerError(w, r, list.error());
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

void AccountEndpoints::handleRevokeSession(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad session id");
  if (auto res = auth_.RevokeSession(r.ctx, userFrom(r)->ID, *id); !res) return frame_.answerError(w, r, res.error());
  frame_.Presence().Forget(*id);
  // Ending the current session is a sign-out, so its cookie has to go too.
  if (*id == sessionFrom(r)->ID) clearSessionCookie(w, r);
  w.writeHeader(204);
}

void AccountEndpoints::handleRevokeOthers(ResponseWriter& w, Request& r) {
  const auto* u = userFrom(r);
  const auto* s = sessionFrom(r);
  auto n = auth_.RevokeOtherSessions(r.ctx, u->ID, s->ID);
  if (!n) return frame_.answerError(w, r, n.error());
  frame_.Presence().ForgetUser(u->ID, s->ID);
  writeJSON(w, 200, {{"signedOut", *n}});
}

// ---- handoff to the secure address ----

Result<std::string> AccountEndpoints::newHandoff(std::int64_t userID) {
  HP_TRY(auto token, randomToken(32));
  auto now = opts_.now();
  std::lock_guard lk(handoffs_.mu);
  // Expired entries are swept whenever a new one is made, so links nobody followed don't pile up.
  // A token made at second 100 works until just before second 160; at 160 it is expired here and
  // in handleHandoffRedeem alike.
  std::erase_if(handoffs_.entries, [&](const auto& kv) { return !(now < kv.second.second); });
  handoffs_.entries[token] = {userID, now + HandoffFor};
  return token;
}

void AccountEndpoints::handleHandoffStart(ResponseWriter& w, Request& r) {
  auto url = frame_.secureURL();
  if (url.empty()) return writeError(w, 409, "the secure address isn't ready yet");
  auto token = newHandoff(userFrom(r)->ID);
  if (!token) return frame_.answerError(w, r, token.error());
  // Browsers don't send the part after # to the server, so the token stays out of the request for
  // that page. It has to be posted to /api/handoff from there.
  writeJSON(w, 200, {{"url", url + "/handoff#" + *token}});
}

void AccountEndpoints::handleHandoffRedeem(ResponseWriter& w, Request& r) {
  // Checked before the body is read, so a token sent over plain HTTP isn't used up. The cookie set
  // at the end then comes from the secure address.
  if (!r.tls) return writeError(w, 403, "only on the secure address");
  std::string token;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("token", token); }); !got)
    return writeBodyError(w, got.error());
  std::optional<std::int64_t> userID;
  {
    std::lock_guard lk(handoffs_.mu);
    // Looked up and erased under one lock, so of two requests with the same token only one gets
    // the user. An expired entry is erased as well.
    if (auto it = handoffs_.entries.find(token); it != handoffs_.entries.end()) {
      if (opts_.now() < it->second.second) userID = it->second.first;
      handoffs_.entries.erase(it);
    }
  }
  // Unknown, used and expired tokens get the same answer.
  if (!userID) return writeError(w, 410, "that link has expired; sign in instead");
  // Read afresh, as the account may have been deleted since the link was made.
  auto u = auth_.UserByID(r.ctx, *userID);
  if (!u) return frame_.answerError(w, r, u.error());
  auto device = deviceName(r.header.get("User-Agent"));
  auth_.audit(r.ctx, u->ID, "session.handoff", device);
  startSession(w, r, *u, true);
}

// ---- admin ----

void AccountEndpoints::handleAdminUsers(ResponseWriter& w, Request& r) {
  auto users = auth_.Profiles(r.ctx);
  if (!users) return frame_.answerError(w, r, users.error());
  auto out = nlohmann::json::array();
  for (const auto& u : *users) out.push_back(userJSON(u));
  writeJSON(w, 200, out);
}

void AccountEndpoints::handleCreateInvite(ResponseWriter& w, Request& r) {
  std::string role;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("role", role); }); !got)
    return writeBodyError(w, got.error());
  if (!auth::validRole(role)) return writeError(w, 400, "role must be admin, member or restricted");
  auto inv = auth_.CreateInvite(r.ctx, userFrom(r)->ID, role);
  if (!inv) return frame_.answerError(w, r, inv.error());
  // Only the path is sent, with the invite's token at its end, so the client has to put a host in
  // front.
  writeJSON(w, 201, {{"path", "/join/" + inv->first}, {"role", role}, {"expiresAt", formatJSONTime(inv->second)}});
}

void AccountEndpoints::handleDeleteUser(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  // A refusal returns here, so the person's presence is dropped only once the account is gone.
  if (auto res = auth_.DeleteUser(r.ctx, userFrom(r)->ID, *id); !res) return frame_.answerError(w, r, res.error());
  frame_.Presence().ForgetUser(*id, 0);
  w.writeHeader(204);
}

}  // namespace hp::server
