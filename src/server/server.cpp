// Which endpoint groups the web server has for the services at hand, and the body caps the
// listener reads with before routing, taken from the same groups' route tables.
#include "server/server.h"

#include <cstdlib>
#include <map>
#include <span>

#include "library/library.h"
#include "server/account_endpoints.h"
#include "server/audit.h"
#include "server/collection_endpoints.h"
#include "server/household_endpoints.h"
#include "server/icon_endpoints.h"
#include "server/library_endpoints.h"
#include "server/second_factor_endpoints.h"
#include "server/secure_endpoints.h"
#include "server/stream_endpoints.h"
#include "server/system_endpoints.h"
#include "stream/stream.h"

namespace hp::server {

namespace {

// Pages take no bodies; their cap only bounds what is read.
constexpr std::size_t kPageBodyCapBytes = 16 * 1024;

// The presence heartbeat: all it needs is the sign-in guard, which records presence for
// every signed-in request; the heartbeat only keeps an open page counted while nobody
// clicks anything.
class PresenceEndpoints final : public RoutesOf<PresenceEndpoints> {
 public:
  static std::span<const Route<PresenceEndpoints>> Routes() {
    static constexpr Route<PresenceEndpoints> rows[] = {
        {"POST /api/me/heartbeat", "S", &PresenceEndpoints::handleHeartbeat},
    };
    return rows;
  }

 private:
  void handleHeartbeat(ResponseWriter& w, Request&) { w.writeHeader(204); }
};

// The body cap of every route any group declares, whether or not its services are here.
struct DeclaredCaps {
  Router patterns;
  std::map<std::string, std::size_t, std::less<>> bytes;
};

template <typename... G>
DeclaredCaps declareCaps() {
  DeclaredCaps caps;
  auto declare = [&](const auto& rows) {
    for (const auto& row : rows) {
      caps.patterns.handle(row.pattern, [](ResponseWriter&, Request&) {});
      caps.bytes.emplace(std::string(row.pattern), row.bodyCapBytes);
    }
  };
  (declare(G::Routes()), ...);
  return caps;
}

// The sign-in guard's view of the account service.
class accountSessions final : public SessionLookup {
 public:
  explicit accountSessions(auth::Service& a) : auth_(a) {}
  Result<SignedIn> SessionUser(const Context& ctx, const std::string& token) override {
    return auth_.SessionUser(ctx, token);
  }

 private:
  auth::Service& auth_;
};

std::unique_ptr<SessionLookup> accountSessionsFor(const ServerOptions& o) {
  if (o.sessions || !o.auth) return nullptr;
  return std::make_unique<accountSessions>(*o.auth);
}

FrameOptions frameOptions(const ServerOptions& o, SessionLookup* sessions) {
  return FrameOptions{.sessions = sessions,
                      .presence = o.presence,
                      .secure = o.secure,
                      .web = o.web,
                      .log = o.log,
                      .now = o.now ? o.now : systemClock(),
                      .secureDomain = o.secureDomain,
                      .hostName = o.hostName};
}

}  // namespace

std::size_t bodyLimitFor(std::string_view method, std::string_view path) {
  if (!path.starts_with("/api/")) return kPageBodyCapBytes;
  // A new group's table goes here too, or its routes read with the default cap.
  static const DeclaredCaps caps = declareCaps<PresenceEndpoints, AccountEndpoints, SecondFactorEndpoints, HouseholdEndpoints,
                                               LibraryEndpoints, CollectionEndpoints, StreamEndpoints, SystemEndpoints,
                                               SecureEndpoints>();
  auto pattern = caps.patterns.match(method, path);
  if (!pattern) return kJSONBodyCapBytes;
  return caps.bytes.find(*pattern)->second;
}

std::unique_ptr<Server> Server::New(ServerOptions opts) { return std::make_unique<Server>(std::move(opts)); }

Server::Server(ServerOptions opts) : Server(opts, accountSessionsFor(opts)) {}

Server::Server(ServerOptions opts, std::unique_ptr<SessionLookup> own)
    : Frame(frameOptions(opts, own ? own.get() : opts.sessions)),
      opts_(std::move(opts)),
      accountSessions_(std::move(own)) {
  if (!opts_.urls) opts_.urls = [] { return std::vector<std::string>{}; };

  addGroup(std::make_unique<PresenceEndpoints>());
  addGroup(std::make_unique<IconEndpoints>(accountSessions_ ? accountSessions_.get() : opts_.sessions, opts_.auth,
                                           opts_.web));
  // Without an account service nobody can sign in, and the other groups' paths fall to the
  // API catch-all.
  if (!opts_.auth) return;
  auto& auth = *opts_.auth;
  household_ = std::make_unique<HouseholdRules>(auth, log(), opts_.bg);
  auto accounts = std::make_unique<AccountEndpoints>(*this, auth,
                                                     AccountEndpoints::Options{.settings = opts_.settings,
                                                                               .now = opts_.now ? opts_.now : systemClock(),
                                                                               .version = opts_.version});
  accounts_ = accounts.get();
  addGroup(std::move(accounts));
  addGroup(std::make_unique<SecondFactorEndpoints>(
      *this, auth, *accounts_,
      SecondFactorEndpoints::Options{.settings = opts_.settings, .secureDomain = opts_.secureDomain}));
  addGroup(std::make_unique<HouseholdEndpoints>(*this, auth, *accounts_));
  if (opts_.settings) {
    auto system = std::make_unique<SystemEndpoints>(*this, AuditTrail(auth, opts_.bg),
                                                    SystemEndpoints::Options{.settings = opts_.settings,
                                                                             .stream = opts_.stream,
                                                                             .urls = opts_.urls,
                                                                             .gpus = opts_.gpus,
                                                                             .waker = opts_.waker,
                                                                             .firewall = opts_.firewall,
                                                                             .version = opts_.version,
                                                                             .bg = opts_.bg});
    system_ = system.get();
    addGroup(std::move(system));
  }
  addGroup(std::make_unique<SecureEndpoints>(*this, AuditTrail(auth, opts_.bg), opts_.secure));

  // The game library needs the library service too; streams are of games.
  if (!opts_.library) return;
  auto& lib = *opts_.library;
  const AuditTrail audit(auth, opts_.bg);
  addGroup(std::make_unique<LibraryEndpoints>(*this, lib, *household_, audit));
  addGroup(std::make_unique<CollectionEndpoints>(*this, lib, *household_, audit));
  if (!opts_.stream) return;
  addGroup(std::make_unique<StreamEndpoints>(*this, *opts_.stream, lib, *household_, audit, opts_.bg));
}

Server::~Server() = default;

void Server::addGroup(std::unique_ptr<EndpointGroup> group) {
  if (auto res = add(*group); !res) {
    log().error("endpoint group refused", {{"err", res.error()}});
    std::abort();
  }
  groups_.push_back(std::move(group));
}

void Server::SetUpdater(Updater* u) {
  if (system_) system_->SetUpdater(u);
}

std::string Server::SetupCode(const Context& ctx) { return accounts_ ? accounts_->SetupCode(ctx) : std::string(); }

GameQuery Server::gameQuery(const Request& r, bool includeHidden) const {
  return household_ ? household_->gameQuery(r, includeHidden) : GameQuery{includeHidden, std::nullopt};
}

std::string Server::applyTimeLimit(const Request& r, stream::StartRequest& req) const {
  return household_ ? household_->applyTimeLimit(r, req) : std::string();
}

}  // namespace hp::server
