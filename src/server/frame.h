#pragma once
// The frame every request passes through: the chain of wrappers (recoverer, host check,
// request log, security headers, cross-site check, body cap), the guards, the route table
// the endpoint groups fill (endpoint_group.h), and the one table that turns service errors
// into answers. It knows no endpoint of its own beyond the API catch-all and the web app.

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
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "presence/presence.h"
#include "secure/secure.h"
#include "server/accounts.h"
#include "server/endpoint_group.h"
#include "server/error_table.h"
#include "server/http.h"
#include "server/webfiles.h"

namespace hp::server {

inline const Error ErrExpectedJSON = Error::fixed("expected a JSON body");
inline const Error ErrMalformed = Error::fixed("malformed request");
// Registering a group: a route the table already answers, or a row the frame can't read.
inline const Error ErrDuplicateRoute = Error::fixed("route registered twice");
inline const Error ErrBadRoute = Error::fixed("bad route row");

inline constexpr std::string_view InternalErrorText = "something went wrong on the PC";
inline constexpr std::string_view CheckLogText = "something went wrong on the PC; check the hearthplay log";
inline constexpr std::string_view WrongHostText =
    "This address doesn't belong to this PC. Use the address shown in the Hearthplay window.";
inline constexpr std::string_view TooManyAttemptsText =
    "too many attempts from this device; wait a moment and try again";
inline constexpr std::string_view SessionCookie = "hearthplay_session";
inline constexpr std::string_view DeviceCookie = "hearthplay_device";

// The secure address, as far as the web server needs it.
class SecureAddress {
 public:
  virtual ~SecureAddress() = default;
  // "https://name[:port]", empty when there is no secure address yet.
  virtual std::string URL() const = 0;
  virtual secure::Status Status() const = 0;
  // Switches the feature on or off; fails only when the choice could not be stored.
  virtual Result<void> SetEnabled(const Context& ctx, bool on) = 0;
};

// Keys of the values signedIn attaches to a request.
enum ctxKey : int { userKey = 0, sessionKey = 1 };
const User* userFrom(const Request& r);
const Session* sessionFrom(const Request& r);
bool isAdmin(const Request& r);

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
// What a refused attempt answers: 429 with the wait the limiters' refill takes.
void writeTooManyAttempts(ResponseWriter& w);

// The Host check: IP literals, localhost, the secure name, single labels, and the machine's
// own name with the usual home-network suffixes.
bool allowedHost(std::string_view host, std::string_view machineHost, std::string_view secureName);
// The body cap of a request before routing, which the listener reads with: the cap column of
// the route it will reach, kJSONBodyCapBytes for other API paths, a small margin for pages.
// (Defined with the groups' route tables, in server.cpp.)
std::size_t bodyLimitFor(std::string_view method, std::string_view path);
std::string contentSecurityPolicy(std::string_view secureDomain);

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v);
void writeError(ResponseWriter& w, int status, std::string_view message);
// A request body that could not be read: 413 when it went past the route's cap, else 400
// with the reason.
void writeBodyError(ResponseWriter& w, const Error& err);

// Reading a request body. The content type must be JSON and the body one JSON value, else
// ErrExpectedJSON or ErrMalformed; `decode(json, dst)` returns false for anything it does
// not accept, and that, like every other failure, is ErrMalformed. Either error's text is
// the answer to give with 400.
Result<nlohmann::json> readJSONValue(const Request& r);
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
// The way endpoints read their bodies: one strict JSON object, its members read with an
// ObjectReader (`fill(ObjectReader&)`), or, for a record that brings its own strict
// decoder, `fill(const Json&) -> Result<void>`. Unknown members and wrong kinds are
// ErrMalformed.
template <typename Fill>
Result<void> readObject(const Request& r, Fill&& fill) {
  nlohmann::json unused;
  return readJSON(r, unused, [&](const nlohmann::json& v, nlohmann::json&) {
    if constexpr (std::is_invocable_v<Fill&, ObjectReader&>) {
      ObjectReader rd(v);
      fill(rd);
      return rd.finish().has_value();
    } else {
      return v.is_object() && fill(v).has_value();
    }
  });
}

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

// The session cookie, which the signed-in guard reads: kept for 30 days when `remember`,
// else for the browser session.
void setSessionCookie(ResponseWriter& w, const Request& r, std::string_view token, bool remember);
void clearSessionCookie(ResponseWriter& w, const Request& r);

struct FrameOptions {
  SessionLookup* sessions = nullptr;  // none: nobody is signed in
  presence::Tracker* presence = nullptr;  // none: the frame keeps its own
  SecureAddress* secure = nullptr;
  std::shared_ptr<const WebFiles> web;  // none: the web-app-not-built answer
  Logger log;
  NowFunc now = systemClock();  // the rate limiter's clock
  std::string secureDomain;     // parent domain of secure names
  std::string hostName;         // empty: this machine's host name
};

class Frame {
 public:
  explicit Frame(FrameOptions opts);
  virtual ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Adds a group's rows to the route table and its error answers to the error table. A
  // route the table already has (same method and path, whatever its wildcards are called)
  // is ErrDuplicateRoute, a row the frame can't read ErrBadRoute, a contradicting error row
  // ErrConflictingAnswer; then nothing of the group is added. The group must outlive every
  // handler made from the table.
  Result<void> add(EndpointGroup& group);

  // The route table wrapped in the request chain.
  server::Handler Handler();
  // Puts every row, then the API catch-all and the web app, into `r`.
  void registerRoutes(Router& r);
  // recoverer(hostCheck(logRequests(securityHeaders(csrf(limitBody(routes))))))
  // Each row's handler runs inside its guards, and its JSON answers are compressed for the
  // clients that take it, unless the row says they carry a secret.
  server::Handler chain(server::Handler routes);

  // The rows added so far, in order; the catch-alls are not listed.
  struct RouteInfo {
    std::string pattern;  // "METHOD /path/{wildcard}"
    std::string guards;   // outermost first: S, A, R, L
    std::size_t bodyCapBytes;
    bool secretAnswer;  // never compressed
  };
  const std::vector<RouteInfo>& routeTable() const { return table_; }

  // Guards.
  server::Handler signedIn(server::Handler next);
  server::Handler adminOnly(server::Handler next);
  // Counted against the sign-in budget of the client's address (the R guard).
  server::Handler rateLimited(server::Handler next) { return rateLimitedBy(std::move(next), limiter_); }

  // The one answer to a service error: its row in the error table, else (when somebody
  // still waits) logged and answered 500.
  void answerError(ResponseWriter& w, const Request& r, const Error& err) const;
  const ErrorTable& errors() const { return errors_; }

  presence::Tracker& Presence() { return *presence_; }
  const std::string& csp() const { return csp_; }
  const Logger& log() const { return log_; }
  // "https://name[:port]" of the secure address; empty when there is none yet.
  std::string secureURL() const;

 private:
  server::Handler recoverer(server::Handler next);
  server::Handler hostCheck(server::Handler next);
  server::Handler logRequests(server::Handler next);
  server::Handler securityHeaders(server::Handler next);
  server::Handler csrf(server::Handler next);
  server::Handler limitBody(server::Handler next);
  server::Handler guarded(std::string_view guards, server::Handler handler);
  // Sign-in-like routes (R) and look-ups of a link's token (L) each have a budget per
  // address: a page elsewhere that makes a browser look up links can't use up its sign-ins.
  server::Handler rateLimitedBy(server::Handler next, rateLimiter& budget);
  std::string secureName() const;
  const std::string& machineHost();

  FrameOptions opts_;
  Logger log_;
  rateLimiter limiter_;
  rateLimiter lookupLimiter_;
  std::unique_ptr<presence::Tracker> ownPresence_;
  presence::Tracker* presence_;
  std::string csp_;
  std::string machineHost_;
  std::vector<RouteRow> rows_;
  std::vector<RouteInfo> table_;
  std::vector<std::string> shapes_;  // "METHOD /path/{}" of every row, for the duplicate check
  ErrorTable errors_;
};

}  // namespace hp::server
