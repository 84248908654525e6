// Household controls at work: profiles and PIN sign-in on trusted devices, an admin's limits,
// PINs and trusted devices, the game filter of restricted profiles and the daily-limit gate
// of their streams.

#include <cmath>
#include <ctime>
#include <set>

#include "core/json.h"
#include "server/server.h"
#include "store/store.h"

namespace hp::server {

namespace {

// Used whenever limits or play time can't be read: a store error refuses the stream and never
// grants unlimited time.
constexpr std::string_view CantCheckTime = "Couldn't check today's playing time. Ask an admin to look at the hearthplay log.";
constexpr std::string_view NoTimeLeft = "That's all the playing time for today. Try again tomorrow.";

// One shape for both the list of limits and the answer to a change, so the two can't drift apart
// in their member names.
nlohmann::json limitsJSON(std::int64_t userID, const std::vector<std::int64_t>& allowed, int minutes, bool hasPin,
                          std::int64_t usedSeconds) {
  return {{"userId", userID},
          {"allowedCollections", allowed},
          {"dailyMinutes", minutes},
          {"hasPin", hasPin},
          {"usedSeconds", usedSeconds}};
}


}  // namespace

// The key under which play time is stored and looked up, in the PC's own time zone, so the daily
// limit starts afresh at local midnight. At UTC+2, 23:30 UTC on 31 March is already "04-01".
// tm_year counts from 1900 and tm_mon from 0, hence the additions. localtime_r fills a local
// buffer, so concurrent requests don't share one.
std::string localDay(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Answers with the text of the matched error and not of err, so context added by wrapping stays
// out of the reply. What isn't matched here goes on to authError.
void Server::householdError(ResponseWriter& w, const Request& r, const Error& err) {
  if (is(err, auth::ErrWrongPIN)) return writeError(w, 401, auth::ErrWrongPIN.message());
  for (const auto* e : {&auth::ErrBadPIN, &auth::ErrNotRestricted, &auth::ErrBadLimit})
    if (is(err, *e)) return writeError(w, 400, e->message());
  authError(w, r, err);
}

// 315360000 seconds is 3650 days, about ten years. Secure is added only over TLS, because browsers
// don't accept such a cookie over plain HTTP. The header is added, not set, so another cookie on
// the same answer survives.
void Server::setDeviceCookie(ResponseWriter& w, const Request& r, const std::string& token) {
  w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=315360000; HttpOnly{}; SameSite=Strict",
                                           DeviceCookie, token, r.tls ? "; Secure" : ""));
}

// A browser replaces a cookie only when name and path match, so Path has to stay the same as in
// setDeviceCookie.
void Server::clearDeviceCookie(ResponseWriter& w, const Request& r) {
  w.header().add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly{}; SameSite=Strict", DeviceCookie,
                                           r.tls ? "; Secure" : ""));
}

// False without a cookie, without an account service, or for a token the service doesn't accept;
// callers can't tell these cases apart.
bool Server::deviceTrusted(const Request& r) {
  auto token = r.cookie(DeviceCookie);
  return token && opts_.auth && opts_.auth->IsTrustedDevice(r.ctx, *token);
}

// Who has a PIN is told to trusted devices only. Elsewhere withPin stays empty and the "pin"
// member is left out, not sent as false, so the answer doesn't hint that a PIN exists.
void Server::handleProfilesHousehold(ResponseWriter& w, Request& r) {
  auto users = opts_.auth->Profiles(r.ctx);
  if (!users) return householdError(w, r, users.error());
  std::set<std::int64_t> withPin;
  if (deviceTrusted(r)) {
    auto pins = opts_.auth->UsersWithPin(r.ctx);
    if (!pins) return householdError(w, r, pins.error());
    withPin = std::move(*pins);
  }
  auto out = nlohmann::json::array();
  for (const auto& u : *users) {
    nlohmann::json p{{"id", u.ID}, {"username", u.Username}, {"role", u.Role}, {"color", u.Color}};
    if (u.Role == auth::RoleRestricted && withPin.contains(u.ID)) p["pin"] = true;
    out.push_back(std::move(p));
  }
  writeJSON(w, 200, out);
}

void Server::handleLoginPIN(ResponseWriter& w, Request& r) {
  std::string username, pin;
  std::optional<bool> remember;
  if (auto got = readObject(r, [&](ObjectReader& rd) {
        rd.field("username", username).field("pin", pin).field("remember", remember);
      });
      !got)
    return writeError(w, 400, got.error().message());
  // Must come before LoginPIN: a device that isn't trusted gets the same refusal whatever PIN it
  // sends, so it can't be used for guessing.
  if (!deviceTrusted(r))
    return writeError(w, 403, "this device isn't set up for PIN sign-in; ask an admin, or use the password");
  auto u = opts_.auth->LoginPIN(r.ctx, username, pin, clientIP(r));
  if (!u) return householdError(w, r, u.error());
  // A missing "remember" counts as true, so the session cookie is the lasting kind unless the
  // client asks otherwise.
  startSession(w, r, *u, remember.value_or(true));
}

// The four reads finish before any output is built, so a failure in one of them gives a plain
// error answer and never a partial list. Limits and play time are then joined to the profiles by
// user ID.
void Server::handleLimitsList(ResponseWriter& w, Request& r) {
  auto cols = opts_.auth->CollectionNames(r.ctx);
  if (!cols) return householdError(w, r, cols.error());
  auto users = opts_.auth->Profiles(r.ctx);
  if (!users) return householdError(w, r, users.error());
  auto limits = opts_.auth->AllLimits(r.ctx);
  if (!limits) return householdError(w, r, limits.error());
  auto played = opts_.auth->PlayTimeForDay(r.ctx, localDay(opts_.auth->Now()));
  if (!played) return householdError(w, r, played.error());

  auto collections = nlohmann::json::array();
  for (const auto& c : *cols) collections.push_back({{"id", c.ID}, {"name", c.Name}});
  auto people = nlohmann::json::array();
  for (const auto& u : *users) {
    if (u.Role != auth::RoleRestricted) continue;
    // A restricted user with no stored limits keeps these defaults and still appears in the list,
    // with no collections and, if nothing was played today, 0 used seconds.
    store::Limits l;
    if (auto it = limits->find(u.ID); it != limits->end()) l = it->second;
    auto used = played->contains(u.ID) ? played->at(u.ID) : 0;
    people.push_back(limitsJSON(u.ID, l.AllowedCollections.value_or(std::vector<std::int64_t>{}), l.DailyMinutes,
                                !l.PinHash.empty(), used));
  }
  writeJSON(w, 200, {{"collections", collections}, {"people", people}});
}

void Server::handleSetLimits(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  std::vector<std::int64_t> requested;
  int minutes = 0;
  if (auto got = readObject(r, [&](ObjectReader& rd) {
        rd.field("allowedCollections", requested).field("dailyMinutes", minutes);
      });
      !got)
    return writeError(w, 400, got.error().message());
  auto cols = opts_.auth->CollectionNames(r.ctx);
  if (!cols) return householdError(w, r, cols.error());
  std::set<std::int64_t> existing;
  for (const auto& c : *cols) existing.insert(c.ID);
  std::vector<std::int64_t> allowed;
  std::set<std::int64_t> seen;
  // Checks each ID against the existing collections before anything is stored and drops repeats,
  // keeping the first: 3, 1, 3 becomes 3, 1.
  for (auto c : requested) {
    if (!existing.contains(c)) return writeError(w, 400, "one of those collections no longer exists");
    if (seen.insert(c).second) allowed.push_back(c);
  }
  // Dereferenced without a check, so this route must sit behind the signed-in guard.
  const auto actor = userFrom(r)->ID;
  if (auto res = opts_.auth->SetDailyMinutes(r.ctx, actor, *id, minutes); !res)
    return householdError(w, r, res.error());
  if (auto res = opts_.auth->SetAllowedCollections(r.ctx, actor, *id, allowed); !res)
    return householdError(w, r, res.error());
  writeJSON(w, 200, limitsJSON(*id, allowed, minutes, false, 0));
}

void Server::handleSetPIN(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  std::string pin;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("pin", pin); }); !got)
    return writeError(w, 400, got.error().message());
  // The PIN itself isn't checked here; SetPIN decides, and householdError turns a bad PIN or a
  // user who isn't restricted into 400.
  if (auto res = opts_.auth->SetPIN(r.ctx, userFrom(r)->ID, *id, pin); !res) return householdError(w, r, res.error());
  w.writeHeader(204);
}

void Server::handleDevicesList(ResponseWriter& w, Request& r) {
  auto list = opts_.auth->TrustedDevices(r.ctx);
  if (!list) return householdError(w, r, list.error());
  auto devices = nlohmann::json::array();
  for (const auto& d : *list)
    devices.push_back({{"id", d.ID}, {"name", d.Name}, {"createdAt", formatJSONTime(d.CreatedAt)}});
  // "thisDevice" is about the device asking, judged by its own cookie. The entries carry no token.
  writeJSON(w, 200, {{"devices", devices}, {"thisDevice", deviceTrusted(r)}});
}

void Server::handleTrustDevice(ResponseWriter& w, Request& r) {
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeError(w, 400, got.error().message());
  // Asking again from a trusted device changes nothing: it answers 200, not 201, keeps the
  // existing token and ignores the name sent.
  if (deviceTrusted(r)) return writeJSON(w, 200, {{"thisDevice", true}});
  if (name.empty()) name = deviceName(r.header.get("User-Agent"));
  auto token = opts_.auth->TrustDevice(r.ctx, userFrom(r)->ID, name);
  if (!token) return householdError(w, r, token.error());
  // The new token leaves only in the HttpOnly cookie; the JSON answer doesn't repeat it, so
  // scripts on the page can't read it.
  setDeviceCookie(w, r, *token);
  writeJSON(w, 201, {{"thisDevice", true}});
}

void Server::handleRemoveDevice(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad device id");
  if (auto res = opts_.auth->RemoveTrustedDevice(r.ctx, userFrom(r)->ID, *id); !res)
    return householdError(w, r, res.error());
  // Asked after the removal, so a device that has just removed itself no longer counts as trusted
  // and loses its cookie. It must precede writeHeader, since headers go out with the status.
  if (!deviceTrusted(r)) clearDeviceCookie(w, r);
  w.writeHeader(204);
}

// ---- for the library and stream endpoints ----

Server::GameQuery Server::gameQuery(const Request& r, bool includeHidden) {
  const auto* u = userFrom(r);
  // No list (nullopt) means no filter, whereas an empty list means no game is allowed. The two
  // must not be confused when this is changed.
  if (!u || u->Role != auth::RoleRestricted) return {includeHidden, std::nullopt};
  auto l = opts_.auth->Limits(r.ctx, u->ID);
  if (!l) {
    log_.error("couldn't read limits; showing nothing", {{"user", u->ID}, {"err", l.error()}});
    return {false, std::vector<std::int64_t>{}};
  }
  // A restricted user never sees hidden games, whatever the caller asked for, and one without a
  // stored list is shown nothing.
  return {false, l->AllowedCollections.value_or(std::vector<std::int64_t>{})};
}

// Three outcomes: an untouched TimeLimit for users who aren't restricted, a refusal text, or a
// recorder for play time with the remaining time set if there is a daily limit.
Server::TimeLimit Server::timeLimitFor(const Request& r) {
  TimeLimit t;
  const auto* u = userFrom(r);
  if (!u || u->Role != auth::RoleRestricted) return t;
  auto l = opts_.auth->Limits(r.ctx, u->ID);
  if (!l) {
    log_.error("couldn't read limits", {{"user", u->ID}, {"err", l.error()}});
    t.refusal = CantCheckTime;
    return t;
  }
  // 0 minutes means no daily limit; play time is recorded all the same.
  if (l->DailyMinutes > 0) {
    auto played = opts_.auth->PlayTime(r.ctx, u->ID, localDay(opts_.auth->Now()));
    if (!played) {
      log_.error("couldn't read play time", {{"user", u->ID}, {"err", played.error()}});
      t.refusal = CantCheckTime;
      return t;
    }
    // With 60 minutes allowed and 3000 seconds played, 3600 - 3000 leaves 600. At 3600 played the
    // result is 0 and the stream is refused. The minutes are widened to 64 bits before
    // multiplying.
    auto remaining = std::chrono::seconds(std::int64_t{l->DailyMinutes} * 60 - *played);
    if (remaining <= std::chrono::seconds::zero()) {
      t.refusal = NoTimeLeft;
      return t;
    }
    t.remaining = remaining;
  }
  // Ticks arrive after the request has ended, so they are written under the server's own
  // context. Each lands on the day it is recorded.
  t.onTick = [this, userID = u->ID](std::chrono::nanoseconds d) {
    // Rounds to whole seconds: 29.6 is stored as 30, while 0.4 becomes 0 and is dropped. A failed
    // write is only logged, as no request is left to answer.
    auto secs = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
    if (secs < 1) return;
    if (auto res = opts_.auth->AddPlayTime(opts_.bg, userID, localDay(opts_.auth->Now()), secs); !res)
      log_.warn("couldn't save play time", {{"user", userID}, {"err", res.error()}});
  };
  return t;
}

}  // namespace hp::server
