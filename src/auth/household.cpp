// Household controls: limits of restricted profiles, PINs, PIN sign-in on trusted devices,
// and the appearance preferences every account has.

#include <set>

#include "core/printable.h"
#include "auth/auth.h"
#include "core/json.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::auth {

// Puts the rules for restricted profiles, PINs, trusted devices and preferences in front of the
// store. A change to a limit or PIN passes restrictedUser(), then is written, then audited, so a
// refused or failed change leaves no audit line. PIN sign-in goes from the name to the lock, then
// the stored hash, then the failure count, and spends a hash on its refusals of well-formed PINs
// too. Preferences are validated before they are saved and again when read, where unusable text
// gives way to the defaults.
std::string cutLabel(std::string_view s, std::size_t n);  // service.cpp

// The gate for the setters below. A missing row becomes ErrUnknownItem, any other role
// ErrNotRestricted, and other store errors pass through unchanged.
Result<store::User> Service::restrictedUser(const Context& ctx, std::int64_t userID) {
  auto u = st_.UserByID(ctx, userID);
  if (!u) return is(u.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(u.error());
  if (u->Role != RoleRestricted) return fail(ErrNotRestricted);
  return std::move(*u);
}

namespace {
// A user deleted between the role check and the write.
Error noUser(const Error& e) { return is(e, store::ErrNoRow) ? ErrUnknownItem : e; }
}  // namespace

// An empty list is a valid value and is stored as a list, which is not the same as having no list.
Result<void> Service::SetAllowedCollections(const Context& ctx, std::int64_t actor, std::int64_t userID,
                                            const std::vector<std::int64_t>& ids) {
  HP_CHECK(restrictedUser(ctx, userID));
  if (auto r = st_.SetAllowedCollections(ctx, userID, ids); !r) return fail(noUser(r.error()));
  // The log gets the number of collections and not their IDs.
  audit(ctx, actor, "limits.collections", fmt::format("user={} count={}", userID, ids.size()));
  return ok();
}

Result<void> Service::SetDailyMinutes(const Context& ctx, std::int64_t actor, std::int64_t userID, int minutes) {
  // The range is checked before the user, so a bad number is reported as ErrBadLimit even for an
  // unknown user. Zero and the maximum are both accepted.
  if (minutes < 0 || minutes > MaxDailyMinutes) return fail(ErrBadLimit);
  HP_CHECK(restrictedUser(ctx, userID));
  if (auto r = st_.SetDailyMinutes(ctx, userID, minutes); !r) return fail(noUser(r.error()));
  audit(ctx, actor, "limits.daily_minutes", fmt::format("user={} minutes={}", userID, minutes));
  return ok();
}

Result<void> Service::SetPIN(const Context& ctx, std::int64_t actor, std::int64_t userID, std::string_view pin) {
  HP_CHECK(restrictedUser(ctx, userID));
  // An empty PIN means remove it. This must come before the format check, which accepts only 4 to
  // 6 digits.
  if (pin.empty()) {
    if (auto r = st_.SetPinHash(ctx, userID, ""); !r) return fail(noUser(r.error()));
    audit(ctx, actor, "pin.cleared", fmt::format("user={}", userID));
    return ok();
  }
  if (!validPIN(pin)) return fail(ErrBadPIN);
  // The hash is made before the write, so the store receives only the hash and a failed hash
  // leaves the old PIN in place.
  HP_TRY(auto h, hash(ctx, pin));
  if (auto r = st_.SetPinHash(ctx, userID, h); !r) return fail(noUser(r.error()));
  audit(ctx, actor, "pin.set", fmt::format("user={}", userID));
  return ok();
}

Result<User> Service::LoginPIN(const Context& ctx, std::string_view username, std::string_view pin,
                               std::string_view addr) {
  // A malformed PIN cannot match, so it is refused without a hash and without being counted as a
  // failure.
  if (!validPIN(pin)) return fail(ErrBadPIN);
  auto u = st_.UserByIndex(ctx, usernameIndex(username));
  if (!u) {
    if (!is(u.error(), store::ErrNoRow)) return fail(u.error());
    // Only the time spent matters here. A mismatch is a false result and not an error, so HP_CHECK
    // returns early only when the hashing itself could not be done.
    HP_CHECK(verify(ctx, pin, dummyHash_));
    return fail(ErrWrongPIN);
  }
  // The lock is checked before the real hash, so even the right PIN is refused while it holds.
  // This path does not call failed(), so tries made during a lock do not add to it.
  if (locks_.locked(LockPIN, u->ID, addr, Now())) {
    HP_CHECK(verify(ctx, pin, dummyHash_));
    return fail(ErrTooManyAttempts);
  }
  HP_TRY(auto limits, st_.GetLimits(ctx, u->ID));
  if (u->Role != RoleRestricted || limits.PinHash.empty()) {
    // Accounts without PIN sign-in answer like a wrong PIN, in the same time.
    HP_CHECK(verify(ctx, pin, dummyHash_));
    return fail(ErrWrongPIN);
  }
  HP_TRY(bool match, verify(ctx, pin, limits.PinHash));
  if (!match) {
    // PIN failures are kept under LockPIN, apart from password failures, so a PIN lock leaves the
    // password sign-in open. The count includes this failure: the fifth in a row logs failures=5.
    int n = locks_.failed(LockPIN, u->ID, addr, Now());
    audit(ctx, u->ID, "login.pin_failed", fmt::format("failures={}", n));
    return fail(ErrWrongPIN);
  }
  locks_.succeeded(LockPIN, u->ID, addr);
  audit(ctx, u->ID, "login.pin_ok", "");
  return toUser(*u);
}

// The token's text is returned here and not stored. The row holds only its digest, so the text
// cannot be read back later.
Result<std::string> Service::TrustDevice(const Context& ctx, std::int64_t actor, std::string_view name) {
  HP_TRY(auto tok, newToken());
  // Unprintable text is dealt with before the cut, so the limit applies to what is kept. The same
  // label goes to the row and to the log.
  auto label = cutLabel(printableText(name), MaxDeviceLabel);
  HP_CHECK(st_.AddTrustedDevice(ctx, tok.digest, label, actor, unixSeconds(Now())));
  audit(ctx, actor, "device.trusted", label);
  return tok.text;
}

// Answers false when the store fails, so an error never makes a device trusted. The length check
// comes first, so an overlong token is not digested.
bool Service::IsTrustedDevice(const Context& ctx, std::string_view token) {
  if (token.empty() || token.size() > MaxTokenBytes) return false;
  auto r = st_.IsTrustedDevice(ctx, tokenDigest(token));
  return r && *r;
}

Result<std::vector<TrustedDevice>> Service::TrustedDevices(const Context& ctx) {
  HP_TRY(auto rows, st_.ListTrustedDevices(ctx));
  std::vector<TrustedDevice> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(TrustedDevice{r.ID, std::move(r.Name), fromUnixSeconds(r.CreatedAt)});
  return out;
}

Result<void> Service::RemoveTrustedDevice(const Context& ctx, std::int64_t actor, std::int64_t deviceID) {
  // Removing a device twice gives ErrUnknownItem the second time, and only the removal that worked
  // is logged.
  if (auto r = st_.DeleteTrustedDevice(ctx, deviceID); !r)
    return is(r.error(), store::ErrNoRow) ? fail(ErrUnknownItem) : fail(r.error());
  audit(ctx, actor, "device.untrusted", fmt::format("device={}", deviceID));
  return ok();
}

// From here to CollectionNames the store's answer is handed on as it is, so its errors are not
// translated as they are above.
Result<store::Limits> Service::Limits(const Context& ctx, std::int64_t userID) { return st_.GetLimits(ctx, userID); }
Result<std::map<std::int64_t, store::Limits>> Service::AllLimits(const Context& ctx) { return st_.AllLimits(ctx); }
Result<std::set<std::int64_t>> Service::UsersWithPin(const Context& ctx) { return st_.UsersWithPin(ctx); }
Result<std::int64_t> Service::PlayTime(const Context& ctx, std::int64_t userID, std::string_view day) {
  return st_.PlayTime(ctx, userID, day);
}
Result<std::map<std::int64_t, std::int64_t>> Service::PlayTimeForDay(const Context& ctx, std::string_view day) {
  return st_.PlayTimeForDay(ctx, day);
}
Result<void> Service::AddPlayTime(const Context& ctx, std::int64_t userID, std::string_view day,
                                  std::int64_t seconds) {
  return st_.AddPlayTime(ctx, userID, day, seconds);
}
Result<std::vector<store::CollectionName>> Service::CollectionNames(const Context& ctx) {
  return st_.CollectionNames(ctx);
}

// ---- preferences ----

namespace {

// Accepts a # and six hex digits in either case. The length is checked first, which also keeps
// c[0] valid for an empty string.
bool validColour(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char h : c.substr(1))
    if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
  return true;
}

// The match is exact, case included, and an empty value passes only where the list names it.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

bool validShelf(std::string_view shelf) {
  if (oneOf(shelf, {"played", "added", "all"})) return true;
  constexpr std::string_view prefix = "collection:";
  if (!shelf.starts_with(prefix)) return false;
  auto id = shelf.substr(prefix.size());
  // A first digit from 1 to 9 rules out 0 and leading zeros, so each ID has one spelling and
  // Validate() can find repeats by comparing text. Eighteen digits always fit a signed 64-bit
  // number, while nineteen might not.
  if (id.empty() || id.size() > 18 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empties the fields that have a default text. When a request is decoded over this, a missing
// theme, accent, tile or density stays empty and Validate() refuses it.
Prefs Prefs::zero() {
  Prefs p;
  p.Theme.clear();
  p.Accent.clear();
  p.Tile.clear();
  p.Density.clear();
  p.Radius.clear();
  return p;
}

// The gradient colours and the radius may be empty, but the other choices must be given. One bad
// field refuses the whole set.
Result<void> Prefs::Validate() const {
  bool good = oneOf(Theme, {"dark", "oled", "light", "gradient"}) && validColour(Accent) &&
              oneOf(Tile, {"square", "portrait", "landscape"}) && oneOf(Density, {"comfortable", "compact"}) &&
              oneOf(Radius, {"", "square", "soft", "round", "extra"}) &&
              (GradientA.empty() || validColour(GradientA)) && (GradientB.empty() || validColour(GradientB)) &&
              (GradientMid.empty() || validColour(GradientMid)) && GradientAngle >= 0 && GradientAngle <= 360 &&
              CustomCSS.size() <= 20480;
  if (good && Shelves) {
    if (Shelves->size() > 40) good = false;
    // The set holds views into the strings of Shelves, which outlive it. insert() reports false
    // for a repeat, so "all" listed twice is refused.
    std::set<std::string_view> seen;
    for (const auto& s : *Shelves)
      if (!validShelf(s) || !seen.insert(s).second) good = false;
  }
  if (!good) return fail(ErrBadPrefs);
  return ok();
}

// The keys here must match both lists in decodePrefs(), so a new setting has to be added in three
// places.
nlohmann::json encodePrefs(const Prefs& p) {
  nlohmann::json v = nlohmann::json::object();
  v["theme"] = p.Theme;
  v["accent"] = p.Accent;
  v["tile"] = p.Tile;
  v["density"] = p.Density;
  v["radius"] = p.Radius;
  v["gradientA"] = p.GradientA;
  v["gradientB"] = p.GradientB;
  v["gradientMid"] = p.GradientMid;
  v["gradientAngle"] = p.GradientAngle;
  v["hideTitles"] = p.HideTitles;
  // Null records that no shelves were chosen, which stays distinct from an empty list.
  v["shelves"] = p.Shelves ? nlohmann::json(*p.Shelves) : nlohmann::json(nullptr);
  v["customCss"] = p.CustomCSS;
  return v;
}

Result<void> decodePrefs(const nlohmann::json& v, Prefs& into, bool strict) {
  if (!v.is_object()) return fail("prefs: not an object");
  if (!strict) {
    // Stored text may carry keys a newer version wrote; only the known ones are read.
    nlohmann::json known = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (oneOf(it.key(), {"theme", "accent", "tile", "density", "radius", "gradientA", "gradientB", "gradientMid",
                           "gradientAngle", "hideTitles", "shelves", "customCss"}))
        known[it.key()] = it.value();
    // Calls itself once with the filtered object, so known keys are still checked for their types.
    return decodePrefs(known, into, true);
  }
  // Works on a copy, so a failed decode leaves the caller's value alone. Keys that are absent keep
  // what into held, so the caller decides whether gaps mean defaults or empty.
  Prefs p = into;
  ObjectReader r(v);
  r.field("theme", p.Theme)
      .field("accent", p.Accent)
      .field("tile", p.Tile)
      .field("density", p.Density)
      .field("radius", p.Radius)
      .field("gradientA", p.GradientA)
      .field("gradientB", p.GradientB)
      .field("gradientMid", p.GradientMid)
      .field("gradientAngle", p.GradientAngle)
      .field("hideTitles", p.HideTitles)
      .field("shelves", p.Shelves)
      .field("customCss", p.CustomCSS);
  HP_CHECK(r.finish());
  into = std::move(p);
  return ok();
}

// The first value can be used even on failure. The second is an error only when the store could
// not be read; text that is missing or unusable counts as success with defaults.
std::pair<Prefs, Result<void>> Service::Prefs(const Context& ctx, std::int64_t userID) {
  // The namespace is spelled out because inside the class Prefs names this method.
  auth::Prefs defaults;
  auto text = st_.Prefs(ctx, userID);
  if (!text) return {defaults, fail(text.error())};
  if (text->empty()) return {defaults, ok()};
  auto v = parseJSON(*text);
  if (!v) return {defaults, ok()};
  auth::Prefs p = defaults;
  // Stored text is taken whole or not at all: a light theme saved next to one invalid value gives
  // the full defaults.
  if (!decodePrefs(*v, p, false) || !p.Validate()) return {defaults, ok()};
  return {p, ok()};
}

Result<void> Service::SetPrefs(const Context& ctx, std::int64_t userID, const auth::Prefs& p) {
  // Validation comes before the write, so refused settings leave the stored ones untouched.
  HP_CHECK(p.Validate());
  return st_.SavePrefs(ctx, userID, encodePrefs(p).dump());
}

}  // namespace hp::auth
