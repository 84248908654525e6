// The admin endpoints about the PC itself: its name, graphics adapters and addresses, the end
// of the first-run setup, QR codes for its addresses, idle sleep and wake-on-LAN, self-update
// and the firewall permission.
#include "server/system_endpoints.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/json.h"
#include "qr/qr.h"
#include "stream/stream.h"

namespace hp::server {

namespace {

// Minutes, with 0 for off. The same list is sent to the browser as "choices" and used to check
// what comes back, so the two can't drift apart.
constexpr std::array<int, 4> kSleepChoices = {0, 30, 60, 120};
constexpr std::string_view NotAWebAddress = "not a web address";
constexpr std::string_view NoQRCode = "couldn't make a QR code";
constexpr std::string_view NotInstalledText = "this copy of Hearthplay isn't installed, so it can't update itself";
constexpr std::string_view NoFirewallText = "there is no Windows Firewall to change on this PC";

// A version with a hyphen or plus counts as a development build: "0.6.0-beta" does, "0.5.5"
// doesn't.
bool isDev(std::string_view version) { return version.find_first_of("-+") != std::string_view::npos; }

}  // namespace

// A LastCheck that was never set is written as the fixed kZeroTimeText instead of being formatted,
// so "lastCheck" is always a text.
nlohmann::json toJSON(const UpdateStatus& s) {
  return {{"current", s.Current},
          {"latest", s.Latest},
          {"state", s.State},
          {"error", s.Error},
          {"lastCheck", s.LastCheck == TimePoint{} ? std::string(kZeroTimeText) : formatJSONTime(s.LastCheck)},
          {"auto", s.Auto},
          {"available", s.Available},
          {"dev", s.Dev},
          {"notes", s.Notes}};
}

// Decides whether an address may become a QR code. It takes the text apart from left to right
// (scheme, slashes, host) and refuses at the first part that doesn't fit. It doesn't check the
// port or the path beyond control characters and the total length.
bool isWebAddress(std::string_view u) {
  if (u.empty() || u.size() > kMaxQRTextBytes) return false;
  // Unsigned, so bytes of 0x80 and above don't turn negative and get caught as control characters.
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f) return false;
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(u.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  auto rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user part, up to the last @, so that it isn't taken for the host: "me@mypc:80" leaves
  // "mypc:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 host contains colons, so it must be cut at its bracket and not at the first colon.
  // "[::1]:8770" gives "::1", and only a port may follow the bracket.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  return host.find_first_of(" <>\"{}|\\^`") == std::string_view::npos;
}

SystemEndpoints::SystemEndpoints(Frame& frame, AuditTrail audit, Options opts)
    : frame_(frame), audit_(std::move(audit)), opts_(std::move(opts)) {
  // Options left out get a working default here, so the handlers can call `urls`, `gpus` and
  // `waker` without checking. `stream` and `firewall` may stay null and are checked where they are
  // used.
  if (!opts_.urls) opts_.urls = [] { return std::vector<std::string>{}; };
  if (!opts_.gpus) opts_.gpus = [] { return sysinfo::GPUs(); };
  if (!opts_.waker) {
    // ownWaker_ keeps the default waker alive; opts_.waker only points at it.
    ownWaker_ = std::make_unique<power::System>();
    opts_.waker = ownWaker_.get();
  }
}

SystemEndpoints::~SystemEndpoints() {
  // An attempt still running ends with the server's context; wait for it to let go of us.
  std::thread t;
  {
    // The thread is moved out under the lock but joined after it is released, because the attempt
    // needs the same lock to record its result. Joining while holding it would never end.
    std::lock_guard lk(fw_.mu);
    t = std::move(fw_.task);
  }
  if (t.joinable()) t.join();
}

std::span<const Route<SystemEndpoints>> SystemEndpoints::Routes() {
  using S = SystemEndpoints;
  // Static, because the returned span only points at the rows.
  static constexpr Route<S> rows[] = {
      {"GET /api/admin/system", "SA", &S::handleSystem},
      {"PUT /api/admin/settings", "SA", &S::handleSettings},
      {"POST /api/admin/setup-done", "SA", &S::handleSetupDone},
      {"GET /api/admin/qr", "SA", &S::handleQR},
      {"GET /api/admin/power", "SA", &S::handlePowerGet},
      {"PUT /api/admin/power/sleep", "SA", &S::handlePowerSleep},
      {"POST /api/admin/power/enable", "SA", &S::handlePowerEnable},
      {"GET /api/admin/update", "SA", &S::handleUpdateGet},
      {"POST /api/admin/update/check", "SA", &S::handleUpdateCheck},
      {"POST /api/admin/update/apply", "SA", &S::handleUpdateApply},
      {"PUT /api/admin/update/auto", "SA", &S::handleUpdateAuto},
      {"GET /api/admin/firewall", "SA", &S::handleFirewallGet},
      {"POST /api/admin/firewall/allow", "SA", &S::handleFirewallAllow},
  };
  return rows;
}

// Gives the settings service's two refusals a 400: both are about what the person sent, such as a
// name of 41 characters.
std::span<const ErrorAnswer> SystemEndpoints::errorAnswers() const {
  static constexpr ErrorAnswer rows[] = {
      {&settings::ErrServerName, 400},
      {&settings::ErrSleepChoice, 400},
  };
  return rows;
}

// ---- the PC ----

void SystemEndpoints::handleSystem(ResponseWriter& w, Request& r) {
  auto urls = nlohmann::json::array();
  for (auto& u : opts_.urls()) urls.push_back(std::move(u));
  nlohmann::json j = {{"serverName", opts_.settings->ServerName(r.ctx)},
                      {"gpus", sysinfo::toJSON(opts_.gpus())},
                      {"urls", std::move(urls)},
                      {"setupDone", opts_.settings->SetupDone(r.ctx)},
                      {"stream", opts_.stream ? stream::toJSON(opts_.stream->Status()) : nlohmann::json()}};
  // Left out entirely, rather than sent empty, when there is no secure address.
  if (auto secure = frame_.secureURL(); !secure.empty()) j["secureUrl"] = secure;
  writeJSON(w, 200, j);
}

void SystemEndpoints::handleSettings(ResponseWriter& w, Request& r) {
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("serverName", name); }); !got)
    return writeBodyError(w, got.error());
  // Returns the name as it was stored, which can differ from the one sent because spaces are
  // tidied. The reply uses that one.
  auto stored = opts_.settings->SetServerName(r.ctx, name);
  if (!stored) return frame_.answerError(w, r, stored.error());
  // Recorded only once the name is stored, so a refused rename leaves no trace in the audit.
  audit_.record(r, "settings.rename", "");
  writeJSON(w, 200, {{"serverName", *stored}});
}

void SystemEndpoints::handleSetupDone(ResponseWriter& w, Request& r) {
  if (auto done = opts_.settings->MarkSetupDone(r.ctx); !done) return frame_.answerError(w, r, done.error());
  w.writeHeader(204);
}

void SystemEndpoints::handleQR(ResponseWriter& w, Request& r) {
  // A missing value becomes an empty text, which isWebAddress refuses, so both cases get the same
  // answer.
  const std::string u = queryValue(r.rawQuery, "u").value_or("");
  if (!isWebAddress(u)) return writeError(w, 400, NotAWebAddress);
  auto code = qr::Encode(u);
  if (!code) return writeError(w, 400, NoQRCode);
  const std::string svg = qr::SVG(*code);
  w.header().set("Content-Type", "image/svg+xml");
  w.header().set("Cache-Control", "private, max-age=3600");
  w.writeHeader(200);
  w.write(svg);
}

// ---- sleep and wake ----

nlohmann::json SystemEndpoints::powerJSON(const Context& ctx) {
  // Shared by the read and the sleep change, so the reply to a change is read back from the
  // settings and not repeated from the request.
  return {{"sleepAfterMinutes", opts_.settings->SleepAfterMinutes(ctx)},
          {"choices", kSleepChoices},
          {"wake", power::toJSON(opts_.waker->Check(ctx))}};
}

void SystemEndpoints::handlePowerGet(ResponseWriter& w, Request& r) { writeJSON(w, 200, powerJSON(r.ctx)); }

void SystemEndpoints::handlePowerSleep(ResponseWriter& w, Request& r) {
  // Wider than the setting, so that a huge number is compared as it is. The narrowing to int
  // further down happens only after the value was found among the choices.
  std::int64_t minutes = 0;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("minutes", minutes); }); !got)
    return writeBodyError(w, got.error());
  if (std::find(kSleepChoices.begin(), kSleepChoices.end(), minutes) == kSleepChoices.end())
    return writeError(w, 400, settings::ErrSleepChoice.message());
  if (auto set = opts_.settings->SetSleepAfterMinutes(r.ctx, static_cast<int>(minutes)); !set)
    return frame_.answerError(w, r, set.error());
  writeJSON(w, 200, powerJSON(r.ctx));
}

void SystemEndpoints::handlePowerEnable(ResponseWriter& w, Request& r) {
  if (auto asked = opts_.waker->Enable(r.ctx); !asked) return writeError(w, 409, asked.error().message());
  writeJSON(w, 200, {{"asked", true}});
}

// ---- self-update ----

UpdateStatus SystemEndpoints::updateStatus(const Context& ctx) {
  // The update manager can be set or removed while requests are being served, so the pointer is
  // atomic and may be null. Without one, the status is built below and the fields not set there
  // keep their defaults.
  if (auto* u = updater_.load(std::memory_order_acquire)) return u->Status();
  UpdateStatus s;
  s.Current = opts_.version;
  s.State = "not-installed";
  s.Auto = opts_.settings->AutoUpdate(ctx);
  s.Dev = isDev(opts_.version);
  return s;
}

void SystemEndpoints::handleUpdateGet(ResponseWriter& w, Request& r) { writeJSON(w, 200, toJSON(updateStatus(r.ctx))); }

void SystemEndpoints::handleUpdateCheck(ResponseWriter& w, Request& r) {
  if (auto* u = updater_.load(std::memory_order_acquire)) {
    // How the check went shows in the status; only a check that couldn't start is refused.
    if (auto checked = u->Check(r.ctx.withTimeout(kUpdateCheckLimit)); !checked && is(checked.error(), ErrUpdateBusy))
      return writeError(w, 409, ErrUpdateBusy.message());
  }
  // Reached after a check that succeeded, after one that failed for another reason than being
  // busy, and when there is no update manager to ask.
  writeJSON(w, 200, toJSON(updateStatus(r.ctx)));
}

void SystemEndpoints::handleUpdateApply(ResponseWriter& w, Request& r) {
  // Loaded once, so the null check and the Apply call see the same manager even if it is replaced
  // in between.
  auto* u = updater_.load(std::memory_order_acquire);
  if (!u) return writeError(w, 409, NotInstalledText);
  if (auto applied = u->Apply(); !applied) return writeError(w, 409, applied.error().message());
  // 202, because Apply returning doesn't mean the update is finished: the state can be
  // "downloading", and the browser follows it through the status.
  writeJSON(w, 202, toJSON(updateStatus(r.ctx)));
}

void SystemEndpoints::handleUpdateAuto(ResponseWriter& w, Request& r) {
  bool on = false;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("auto", on); }); !got)
    return writeBodyError(w, got.error());
  if (auto set = opts_.settings->SetAutoUpdate(r.ctx, on); !set) return frame_.answerError(w, r, set.error());
  writeJSON(w, 200, toJSON(updateStatus(r.ctx)));
}

// ---- the firewall ----

nlohmann::json SystemEndpoints::firewallStatus() {
  if (!opts_.firewall) return {{"supported", false}, {"allowed", false}, {"working", false}};
  // `working` and `err` are read under one lock, so the answer never mixes a finished attempt with
  // the state from before it.
  std::lock_guard lk(fw_.mu);
  nlohmann::json j = {{"supported", true}, {"allowed", opts_.firewall->Present()}, {"working", fw_.working}};
  if (!fw_.err.empty()) j["error"] = fw_.err;
  return j;
}

void SystemEndpoints::handleFirewallGet(ResponseWriter& w, Request&) { writeJSON(w, 200, firewallStatus()); }

// Starts an attempt unless one is running, and answers 202 either way. The outcome comes later
// through the status: "working" turns false, and "error" appears if it failed.
void SystemEndpoints::handleFirewallAllow(ResponseWriter& w, Request&) {
  if (!opts_.firewall) return writeError(w, 409, NoFirewallText);
  {
    // Held only for this block, since firewallStatus below takes the same lock.
    std::lock_guard lk(fw_.mu);
    if (!fw_.working) {
      // Set before the thread exists, so a second request arriving right away sees the attempt and
      // starts no other.
      fw_.working = true;
      fw_.err.clear();
      // The previous attempt has cleared `working`: all it has left is to return.
      if (fw_.task.joinable()) fw_.task.join();
      // The attempt outlives this request (the prompt waits for the person at the PC) and
      // ends with the server.
      fw_.task = std::thread([this, ctx = opts_.bg.withTimeout(kFirewallAttemptLimit)] {
        // Called without the lock. It can wait a long time for the person, and status requests
        // must be answered meanwhile.
        auto allowed = opts_.firewall->Allow(ctx);
        std::lock_guard lk(fw_.mu);
        fw_.working = false;
        if (!allowed) {
          // Logged while the lock is still held, so whoever sees the attempt as over can also find
          // the line in the log.
          frame_.log().warn("allowing through the firewall failed", {{"err", allowed.error()}});
          fw_.err = "Hearthplay wasn't allowed through the firewall: " + allowed.error().message();
        }
      });
    }
  }
  writeJSON(w, 202, firewallStatus());
}

}  // namespace hp::server
