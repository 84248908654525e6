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
#include "core/log.h"
#include "presence/presence.h"
#include "server/accounts.h"
#include "server/http.h"
#include "server/webfiles.h"
#include "settings/settings.h"

namespace hp::server {

inline const Error ErrExpectedJSON = Error::fixed("expected a JSON body");
inline const Error ErrMalformed = Error::fixed("malformed request");

inline constexpr std::string_view InternalErrorText = "something went wrong on the PC";
inline constexpr std::string_view CheckLogText = "something went wrong on the PC; check the hearthplay log";
inline constexpr std::string_view WrongHostText =
    "This address doesn't belong to this PC. Use the address shown in the Hearthplay window.";
inline constexpr std::string_view SessionCookie = "hearthplay_session";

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
// True when `v` is an object whose keys are all in `known`.
bool onlyKeys(const nlohmann::json& v, std::initializer_list<std::string_view> known);

// The path wildcard as a positive 64-bit number.
std::optional<std::int64_t> idParam(const Request& r, std::string_view name);
inline std::optional<std::int64_t> pathID(const Request& r) { return idParam(r, "id"); }
// Host part of the connection's remote address (never forwarding headers).
std::string clientIP(const Request& r);

struct ServerOptions {
  settings::Service* settings = nullptr;           // none: the name is "hearthplay"
  presence::Tracker* presence = nullptr;           // none: the server keeps its own
  SessionLookup* sessions = nullptr;               // none: nobody can sign in
  SecureAddress* secure = nullptr;
  std::shared_ptr<const WebFiles> web;             // none: the web-app-not-built answer
  Logger log;
  NowFunc now = systemClock();                     // the rate limiters' clock
  std::function<std::vector<std::string>()> urls;  // the server's own LAN addresses
  Context bg = Context::background();              // for work that outlives a request
  std::string secureDomain;                        // parent domain of secure names
  std::string hostName;                            // empty: this machine's host name
};

class Server {
 public:
  static std::unique_ptr<Server> New(ServerOptions opts);
  explicit Server(ServerOptions opts);

  // The route table wrapped in the request chain.
  server::Handler Handler();
  // Registers every endpoint that exists; the API catch-all and `spa` included.
  void registerRoutes(Router& r);
  // recoverer(hostCheck(logRequests(securityHeaders(csrf(limitBody(routes))))))
  server::Handler chain(server::Handler routes);

  // Guards.
  server::Handler signedIn(server::Handler next);
  server::Handler adminOnly(server::Handler next);
  server::Handler rateLimited(server::Handler next);

  std::string serverName(const Request& r) const;
  // The one mapping from service errors to answers.
  void authError(ResponseWriter& w, const Request& r, const Error& err);

  presence::Tracker& Presence() { return *presence_; }
  const std::string& csp() const { return csp_; }

  // Endpoints.
  void handleHeartbeat(ResponseWriter& w, Request& r);
  void spa(ResponseWriter& w, Request& r);

 private:
  server::Handler recoverer(server::Handler next);
  server::Handler hostCheck(server::Handler next);
  server::Handler logRequests(server::Handler next);
  server::Handler securityHeaders(server::Handler next);
  server::Handler csrf(server::Handler next);
  server::Handler limitBody(server::Handler next);
  void clearSessionCookie(ResponseWriter& w, const Request& r);
  std::string secureName() const;

  ServerOptions opts_;
  settings::Service* settings_;
  Logger log_;
  rateLimiter limiter_;
  std::shared_ptr<const WebFiles> static_;
  std::unique_ptr<presence::Tracker> ownPresence_;
  presence::Tracker* presence_;
  std::string csp_;
  std::string machineHost_;
};

}  // namespace hp::server
