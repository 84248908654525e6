// Household controls at work: profiles and PIN sign-in on trusted devices, an admin's limits,
// PINs and trusted devices.
#include "server/household_endpoints.h"

#include <set>

#include "core/json.h"
#include "server/household_rules.h"
#include "store/store.h"

namespace hp::server {

namespace {

nlohmann::json limitsJSON(std::int64_t userID, const std::vector<std::int64_t>& allowed, int minutes, bool hasPin,
                          std::int64_t usedSeconds) {
  return {{"userId", userID},
          {"allowedCollections", allowed},
          {"dailyMinutes", minutes},
          {"hasPin", hasPin},
          {"usedSeconds", usedSeconds}};
}

// Max-Age is 3650 days of 86400 seconds, so the device stays known across browser restarts. Secure
// is added only over TLS, since browsers don't keep such cookies when they come over plain HTTP.
// HttpOnly keeps the token from page scripts.
void setDeviceCookie(ResponseWriter& w, const Request& r, const std::string& token) {
  w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=315360000; HttpOnly{}; SameSite=Strict",
                                           DeviceCookie, token, r.tls ? "; Secure" : ""));
}

// Name and Path have to match setDeviceCookie, or the browser would keep the old cookie beside
// this one.
void clearDeviceCookie(ResponseWriter& w, const Request& r) {
  w.header().add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly{}; SameSite=Strict", DeviceCookie,
                                           r.tls ? "; Secure" : ""));
}

}  // namespace

HouseholdEndpoints::HouseholdEndpoints(Frame& frame, auth::Service& auth, AccountEndpoints& signIn)
    : frame_(frame), auth_(auth), signIn_(signIn) {}

std::span<const Route<HouseholdEndpoints>> HouseholdEndpoints::Routes() {
  using H = HouseholdEndpoints;
  // The rows are static because the returned span only points at them. kSecretAnswer marks the two
  // routes that hand out a new cookie token.
  static constexpr Route<H> rows[] = {
      {"GET /api/profiles", "", &H::handleProfilesHousehold},
      {"POST /api/login/pin", "R", &H::handleLoginPIN, kSecretAnswer},
      {"GET /api/admin/limits", "SA", &H::handleLimitsList},
      {"PUT /api/admin/users/{id}/limits", "SA", &H::handleSetLimits},
      {"PUT /api/admin/users/{id}/pin", "SA", &H::handleSetPIN},
      {"GET /api/admin/devices", "SA", &H::handleDevicesList},
      {"POST /api/admin/devices", "SA", &H::handleTrustDevice, kSecretAnswer},
      {"DELETE /api/admin/devices/{id}", "SA", &H::handleRemoveDevice},
  };
  return rows;
}

std::span<const ErrorAnswer> HouseholdEndpoints::errorAnswers() const {
  static constexpr ErrorAnswer rows[] = {
      {&auth::ErrWrongPIN, 401},
      {&auth::ErrBadPIN, 400},
      {&auth::ErrNotRestricted, 400},
      {&auth::ErrBadLimit, 400},
      // A PIN sign-in is locked out like a password one; a person who is gone is not found.
      {&auth::ErrTooManyAttempts, 429}, {&auth::ErrBusy, 503},
      {&auth::ErrUnknownItem, 404},
  };
  return rows;
}

// Asks the service on each call and keeps no result, so a removal counts even later in the same
// request; handleRemoveDevice relies on that.
bool HouseholdEndpoints::deviceTrusted(const Request& r) {
  auto token = r.cookie(DeviceCookie);
  return token && auth_.IsTrustedDevice(r.ctx, *token);
}

void HouseholdEndpoints::handleProfilesHousehold(ResponseWriter& w, Request& r) {
  auto users = auth_.Profiles(r.ctx);
  if (!users) return frame_.answerError(w, r, users.error());
  // The set stays empty for an untrusted device, so the profile list doesn't tell it who has a
  // PIN. People without one get no "pin" key at all, rather than false.
  std::set<std::int64_t> withPin;
  if (deviceTrusted(r)) {
    auto pins = auth_.UsersWithPin(r.ctx);
    if (!pins) return frame_.answerError(w, r, pins.error());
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

void HouseholdEndpoints::handleLoginPIN(ResponseWriter& w, Request& r) {
  std::string username, pin;
  std::optional<bool> remember;
  if (auto got = readObject(r, [&](ObjectReader& rd) {
        rd.field("username", username).field("pin", pin).field("remember", remember);
      });
      !got)
    return writeBodyError(w, got.error());
  // The device is checked before the PIN, so a guess from elsewhere gets the same 403 whether it
  // is right or wrong and never reaches LoginPIN.
  if (!deviceTrusted(r))
    return writeError(w, 403, "this device isn't set up for PIN sign-in; ask an admin, or use the password");
  auto u = auth_.LoginPIN(r.ctx, username, pin, clientIP(r));
  if (!u) return frame_.answerError(w, r, u.error());
  // A missing "remember" counts as true; only an explicit false turns it off.
  signIn_.startSession(w, r, *u, remember.value_or(true));
}

void HouseholdEndpoints::handleLimitsList(ResponseWriter& w, Request& r) {
  auto cols = auth_.CollectionNames(r.ctx);
  if (!cols) return frame_.answerError(w, r, cols.error());
  auto users = auth_.Profiles(r.ctx);
  if (!users) return frame_.answerError(w, r, users.error());
  auto limits = auth_.AllLimits(r.ctx);
  if (!limits) return frame_.answerError(w, r, limits.error());
  // The day has to come from localDay, because the stream ticks store their seconds under the same
  // text.
  auto played = auth_.PlayTimeForDay(r.ctx, localDay(auth_.Now()));
  if (!played) return frame_.answerError(w, r, played.error());

  auto collections = nlohmann::json::array();
  for (const auto& c : *cols) collections.push_back({{"id", c.ID}, {"name", c.Name}});
  auto people = nlohmann::json::array();
  for (const auto& u : *users) {
    if (u.Role != auth::RoleRestricted) continue;
    store::Limits l;
    // Someone without a stored row gets a default Limits. A collection list that was never set and
    // an empty one look alike in the answer: both are an empty array.
    if (auto it = limits->find(u.ID); it != limits->end()) l = it->second;
    auto used = played->contains(u.ID) ? played->at(u.ID) : 0;
    people.push_back(limitsJSON(u.ID, l.AllowedCollections.value_or(std::vector<std::int64_t>{}), l.DailyMinutes,
                                !l.PinHash.empty(), used));
  }
  writeJSON(w, 200, {{"collections", collections}, {"people", people}});
}

void HouseholdEndpoints::handleSetLimits(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  std::vector<std::int64_t> requested;
  int minutes = 0;
  if (auto got = readObject(r, [&](ObjectReader& rd) {
        rd.field("allowedCollections", requested).field("dailyMinutes", minutes);
      });
      !got)
    return writeBodyError(w, got.error());
  auto cols = auth_.CollectionNames(r.ctx);
  if (!cols) return frame_.answerError(w, r, cols.error());
  std::set<std::int64_t> existing;
  for (const auto& c : *cols) existing.insert(c.ID);
  std::vector<std::int64_t> allowed;
  std::set<std::int64_t> seen;
  // One unknown id refuses the whole change before anything is written. Duplicates are dropped at
  // their second appearance: 5, 3, 5 is stored as 5, 3.
  for (auto c : requested) {
    if (!existing.contains(c)) return writeError(w, 400, "one of those collections no longer exists");
    if (seen.insert(c).second) allowed.push_back(c);
  }
  const auto actor = userFrom(r)->ID;
  // The minutes go first, so that a refusal by the service, such as for 2000 minutes or for a
  // person who isn't restricted, ends the request while the collections are still as they were.
  if (auto res = auth_.SetDailyMinutes(r.ctx, actor, *id, minutes); !res)
    return frame_.answerError(w, r, res.error());
  if (auto res = auth_.SetAllowedCollections(r.ctx, actor, *id, allowed); !res)
    return frame_.answerError(w, r, res.error());
  writeJSON(w, 200, limitsJSON(*id, allowed, minutes, false, 0));
}

void HouseholdEndpoints::handleSetPIN(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad user id");
  std::string pin;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("pin", pin); }); !got)
    return writeBodyError(w, got.error());
  // The handler doesn't look at the digits itself; a PIN of the wrong form comes back as
  // ErrBadPIN, which errorAnswers turns into 400.
  if (auto res = auth_.SetPIN(r.ctx, userFrom(r)->ID, *id, pin); !res) return frame_.answerError(w, r, res.error());
  w.writeHeader(204);
}

void HouseholdEndpoints::handleDevicesList(ResponseWriter& w, Request& r) {
  auto list = auth_.TrustedDevices(r.ctx);
  if (!list) return frame_.answerError(w, r, list.error());
  auto devices = nlohmann::json::array();
  for (const auto& d : *list)
    devices.push_back({{"id", d.ID}, {"name", d.Name}, {"createdAt", formatJSONTime(d.CreatedAt)}});
  writeJSON(w, 200, {{"devices", devices}, {"thisDevice", deviceTrusted(r)}});
}

void HouseholdEndpoints::handleTrustDevice(ResponseWriter& w, Request& r) {
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeBodyError(w, got.error());
  // Returning here keeps a repeated request from storing the same browser twice and from replacing
  // its cookie. A new name in the body is ignored.
  if (deviceTrusted(r)) return writeJSON(w, 200, {{"thisDevice", true}});
  if (name.empty()) name = deviceName(r.header.get("User-Agent"));
  auto token = auth_.TrustDevice(r.ctx, userFrom(r)->ID, name);
  if (!token) return frame_.answerError(w, r, token.error());
  // The token goes out only in the cookie; the JSON says no more than that the device is trusted.
  setDeviceCookie(w, r, *token);
  writeJSON(w, 201, {{"thisDevice", true}});
}

void HouseholdEndpoints::handleRemoveDevice(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad device id");
  if (auto res = auth_.RemoveTrustedDevice(r.ctx, userFrom(r)->ID, *id); !res)
    return frame_.answerError(w, r, res.error());
  // The removed device may be the one asking. Checking again after the removal tells: its own
  // cookie no longer counts and is cleared, while an admin on another trusted device keeps theirs.
  if (!deviceTrusted(r)) clearDeviceCookie(w, r);
  w.writeHeader(204);
}

}  // namespace hp::server
