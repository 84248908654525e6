#pragma once
// The web server object: the route table, the chain of wrappers every request passes
// through, the sign-in and admin guards, the per-address rate limiter, and the JSON
// helpers every endpoint shares. The listener (listener.h) carries requests to Handler().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "presence/presence.h"
#include "server/accounts.h"
#include "server/http.h"
#include "server/webfiles.h"
#include "settings/settings.h"

namespace hp::library {
class Service;
struct Game;
}  // namespace hp::library

namespace hp::stream {
class Manager;
}  // namespace hp::stream

namespace hp::server {

inline const Error ErrExpectedJSON = Error::fixed("expected a JSON body");
inline const Error ErrMalformed = Error::fixed("malformed request");

inline constexpr std::string_view InternalErrorText = "something went wrong on the PC";
inline constexpr std::string_view CheckLogText = "something went wrong on the PC; check the hearthplay log";
inline constexpr std::string_view WrongHostText =
    "This address doesn't belong to this PC. Use the address shown in the Hearthplay window.";
inline constexpr std::string_view SessionCookie = "hearthplay_session";
inline constexpr std::string_view DeviceCookie = "hearthplay_device";

// The secure address, as far as the frame needs it.
class SecureAddress {
 public:
  virtual ~SecureAddress() = default;
  // "https://name[:port]", empty when there is no secure address yet.
  virtual std::string URL() const = 0;
};

// Keys of the values signedIn attaches to a request.
enum ctxKey : int { userKey = 0, sessionKey = 1 };
const User* userFrom(const Request& r);
const Session* sessionFrom(const Request& r);

// A token bucket per key: `burst` attempts at once, then one per `every`.
class rateLimiter {
 public:
  rateLimiter(double burst, std::chrono::nanoseconds every, NowFunc now);
  bool allow(const std::string& key);
  std::size_t size() const;

 private:
  struct bucket {
    double tokens = 0;
    TimePoint last{};
  };
  mutable std::mutex mu_;
  double burst_;
  std::chrono::nanoseconds every_;
  std::map<std::string, bucket, std::less<>> buckets_;
  NowFunc now_;
};

// The Host check: IP literals, localhost, the secure name, single labels, and the machine's
// own name with the usual home-network suffixes.
bool allowedHost(std::string_view host, std::string_view machineHost, std::string_view secureName);
// The body cap of an API request (0 bytes count for non-API paths beyond a small margin).
std::size_t bodyLimitFor(std::string_view method, std::string_view path);
std::string contentSecurityPolicy(std::string_view secureDomain);

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v);
void writeError(ResponseWriter& w, int status, std::string_view message);

// Content type, then one JSON value: ErrExpectedJSON or ErrMalformed (their text is the
// answer to give with 400).
Result<nlohmann::json> readJSONValue(const Request& r);
// Strict decoding into a record: `decode(json, dst)` returns false for anything it does not
// accept (unknown keys included); that, like every other failure, is ErrMalformed.
template <typename T, typename Decode>
Result<void> readJSON(const Request& r, T& dst, Decode&& decode) {
  HP_TRY(auto v, readJSONValue(r));
  try {
    if (!decode(v, dst)) return fail(ErrMalformed);
  } catch (const nlohmann::json::exception&) {
    return fail(ErrMalformed);
  }
  return ok();
}
// Reads a strict JSON object body through one ObjectReader callback: unknown keys and
// wrong kinds are ErrMalformed, like every other failure.
template <typename Fill>
Result<void> readObject(const Request& r, Fill&& fill) {
  nlohmann::json body;
  return readJSON(r, body, [&](const nlohmann::json& v, nlohmann::json&) {
    if (!v.is_object()) return false;
    ObjectReader rd(v);
    fill(rd);
    return rd.finish().has_value();
  });
}
// True when `v` is an object whose keys are all in `known`.
bool onlyKeys(const nlohmann::json& v, std::initializer_list<std::string_view> known);

// The path wildcard as a positive 64-bit number.
std::optional<std::int64_t> idParam(const Request& r, std::string_view name);
inline std::optional<std::int64_t> pathID(const Request& r) { return idParam(r, "id"); }
// Host part of the connection's remote address (never forwarding headers).
std::string clientIP(const Request& r);
// The request comes from the PC itself: over loopback, or to the PC's own address from that
// same address.
bool fromThisPC(const Request& r);
// "Chrome on Android", "Safari on iPhone", ... from a User-Agent.
std::string deviceName(std::string_view userAgent);
// Playing days are local calendar days, "YYYY-MM-DD".
std::string localDay(TimePoint t);

// A game as the browser gets it: the library's JSON plus "art", kind -> picture link carrying
// the art version.
nlohmann::json toGameJSON(const library::Game& g);

struct ServerOptions {
  settings::Service* settings = nullptr;           // none: the name is "hearthplay"
  presence::Tracker* presence = nullptr;           // none: the server keeps its own
  auth::Service* auth = nullptr;                   // none: nobody can sign in
  SessionLookup* sessions = nullptr;               // none: the account service answers
  library::Service* library = nullptr;             // none: the library endpoints are absent
  stream::Manager* stream = nullptr;               // none (or no library): the stream endpoints are absent
  SecureAddress* secure = nullptr;
  std::shared_ptr<const WebFiles> web;             // none: the web-app-not-built answer
  Logger log;
  NowFunc now = systemClock();                     // the rate limiters' clock
  std::function<std::vector<std::string>()> urls;  // the server's own LAN addresses
  Context bg = Context::background();              // for work that outlives a request
  std::string secureDomain;                        // parent domain of secure names
  std::string hostName;                            // empty: this machine's host name
  std::string version;                             // the program version /api/status shows
};

class Server {
 public:
  static std::unique_ptr<Server> New(ServerOptions opts);
  explicit Server(ServerOptions opts);

  // The route table wrapped in the request chain.
  server::Handler Handler();
  // Registers every endpoint that exists; the API catch-all and `spa` included.
  void registerRoutes(Router& r);
  // The routes registered last, with their guards outermost first ("S" signed in, "A" admin
  // only, "R" rate limited); the catch-alls are not listed.
  struct RouteInfo {
    std::string pattern;  // "METHOD /path/{wildcard}"
    std::string guards;
  };
  const std::vector<RouteInfo>& routeTable() const { return routes_; }
  // recoverer(hostCheck(logRequests(securityHeaders(csrf(limitBody(routes))))))
  server::Handler chain(server::Handler routes);

  // Guards.
  server::Handler signedIn(server::Handler next);
  server::Handler adminOnly(server::Handler next);
  server::Handler rateLimited(server::Handler next);

  std::string serverName(const Request& r) const;
  // The one mapping from service errors to answers.
  void authError(ResponseWriter& w, const Request& r, const Error& err);
  // Records an admin's change once it has happened, as the signed-in person's.
  void auditChange(const Request& r, std::string_view event, std::string_view detail);

  presence::Tracker& Presence() { return *presence_; }
  const std::string& csp() const { return csp_; }

  // The one-time code that lets another device create the first account; empty once an
  // account exists. Made on first demand.
  std::string SetupCode(const Context& ctx);

  // Shared by the sign-in endpoints.
  void startSession(ResponseWriter& w, const Request& r, const User& u, bool remember);
  void startLogin(ResponseWriter& w, const Request& r, const User& u, bool remember);
  void setSessionCookie(ResponseWriter& w, const Request& r, const std::string& token, bool remember);
  void householdError(ResponseWriter& w, const Request& r, const Error& err);
  bool deviceTrusted(const Request& r);
  // For the library and stream endpoints: what a restricted profile may see and play.
  struct GameQuery {
    bool includeHidden = false;
    std::optional<std::vector<std::int64_t>> collections;  // present: only these
  };
  GameQuery gameQuery(const Request& r, bool includeHidden);
  // The daily-limit gate of a stream start: a refusal text (empty when the stream may
  // start), the time left today (zero: no limit) and the play-time counter.
  struct TimeLimit {
    std::string refusal;
    std::chrono::nanoseconds remaining{0};
    std::function<void(std::chrono::nanoseconds)> onTick;
  };
  TimeLimit timeLimitFor(const Request& r);
  // Fills the stream manager's StartRequest (its Remaining and OnTick) from timeLimitFor.
  template <typename StartRequest>
  std::string applyTimeLimit(const Request& r, StartRequest& req) {
    auto t = timeLimitFor(r);
    if (!t.refusal.empty()) return t.refusal;
    if (t.remaining > std::chrono::nanoseconds::zero()) req.Remaining = t.remaining;
    if (t.onTick) req.OnTick = std::move(t.onTick);
    return {};
  }

  // Endpoints.
  void handleHeartbeat(ResponseWriter& w, Request& r);
  void spa(ResponseWriter& w, Request& r);
  void handleStatus(ResponseWriter& w, Request& r);
  void handleSetup(ResponseWriter& w, Request& r);
  void handleLogin(ResponseWriter& w, Request& r);
  void handleLogout(ResponseWriter& w, Request& r);
  void handleInviteInfo(ResponseWriter& w, Request& r);
  void handleInviteAccept(ResponseWriter& w, Request& r);
  void handleMe(ResponseWriter& w, Request& r);
  void handleSetPrefs(ResponseWriter& w, Request& r);
  void handleChangePassword(ResponseWriter& w, Request& r);
  void handleSessions(ResponseWriter& w, Request& r);
  void handleRevokeSession(ResponseWriter& w, Request& r);
  void handleRevokeOthers(ResponseWriter& w, Request& r);
  void handleHandoffStart(ResponseWriter& w, Request& r);
  void handleHandoffRedeem(ResponseWriter& w, Request& r);
  void handleAdminUsers(ResponseWriter& w, Request& r);
  void handleCreateInvite(ResponseWriter& w, Request& r);
  void handleDeleteUser(ResponseWriter& w, Request& r);
  void handleProfilesHousehold(ResponseWriter& w, Request& r);
  void handleLoginPIN(ResponseWriter& w, Request& r);
  void handleLimitsList(ResponseWriter& w, Request& r);
  void handleSetLimits(ResponseWriter& w, Request& r);
  void handleSetPIN(ResponseWriter& w, Request& r);
  void handleDevicesList(ResponseWriter& w, Request& r);
  void handleTrustDevice(ResponseWriter& w, Request& r);
  void handleRemoveDevice(ResponseWriter& w, Request& r);
  void handleStreamStatus(ResponseWriter& w, Request& r);
  void handleStreamStart(ResponseWriter& w, Request& r);
  void handleStreamStop(ResponseWriter& w, Request& r);
  void handleDownloadFFmpeg(ResponseWriter& w, Request& r);
  void handleInstallDriver(ResponseWriter& w, Request& r);
  void handleGames(ResponseWriter& w, Request& r);
  void handleGame(ResponseWriter& w, Request& r);
  void handleArt(ResponseWriter& w, Request& r);
  void handleLibraryStatus(ResponseWriter& w, Request& r);
  void handleCollections(ResponseWriter& w, Request& r);
  void handleCreateCollection(ResponseWriter& w, Request& r);
  void handleReorderCollections(ResponseWriter& w, Request& r);
  void handleRenameCollection(ResponseWriter& w, Request& r);
  void handleDeleteCollection(ResponseWriter& w, Request& r);
  void handleCollectionAdd(ResponseWriter& w, Request& r);
  void handleCollectionRemove(ResponseWriter& w, Request& r);
  void collectionMember(ResponseWriter& w, Request& r, bool add);
  void customizeError(ResponseWriter& w, const Request& r, const Error& err);
  void handleRescan(ResponseWriter& w, Request& r);
  void handleUpdateGame(ResponseWriter& w, Request& r);
  void handleGameOverrides(ResponseWriter& w, Request& r);
  void handleSetGameTitle(ResponseWriter& w, Request& r);
  void handleUploadArt(ResponseWriter& w, Request& r);
  void handleResetArt(ResponseWriter& w, Request& r);
  // The game as an admin sees it (hidden included, no collection filter), answered 200.
  void writeGame(ResponseWriter& w, const Request& r, std::int64_t id);

 private:
  server::Handler recoverer(server::Handler next);
  server::Handler hostCheck(server::Handler next);
  server::Handler logRequests(server::Handler next);
  server::Handler securityHeaders(server::Handler next);
  server::Handler csrf(server::Handler next);
  server::Handler limitBody(server::Handler next);
  void clearSessionCookie(ResponseWriter& w, const Request& r);
  void setDeviceCookie(ResponseWriter& w, const Request& r, const std::string& token);
  void clearDeviceCookie(ResponseWriter& w, const Request& r);
  std::string secureName() const;
  std::string secureURL() const;
  bool checkSetupCode(const Context& ctx, std::string_view typed);
  Result<std::string> newHandoff(std::int64_t userID);

  ServerOptions opts_;
  settings::Service* settings_;
  Logger log_;
  rateLimiter limiter_;
  std::shared_ptr<const WebFiles> static_;
  std::unique_ptr<presence::Tracker> ownPresence_;
  presence::Tracker* presence_;
  std::string csp_;
  std::string machineHost_;
  std::vector<RouteInfo> routes_;
  std::unique_ptr<SessionLookup> authSessions_;  // the account service behind the guard
  NowFunc now_;

  // The setup code, its wrong tries and its own limiter.
  struct setupCode {
    explicit setupCode(NowFunc now) : limiter(10, std::chrono::seconds(6), std::move(now)) {}
    std::mutex mu;
    std::string code;
    int failures = 0;
    rateLimiter limiter;
  } setup_;

  // Handoff token -> (user, expiry); each lives 60 s and is used once.
  struct handoffTable {
    std::mutex mu;
    std::map<std::string, std::pair<std::int64_t, TimePoint>> entries;
  } handoffs_;
};

}  // namespace hp::server
