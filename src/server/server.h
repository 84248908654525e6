#pragma once
// The web server: the frame (frame.h) with the endpoint groups the services at hand allow.
// The listener (listener.h) carries requests to Handler(). A new group is a class of its
// own (endpoint_group.h) that the constructor builds and adds.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "presence/presence.h"
#include "server/accounts.h"
#include "server/frame.h"
#include "server/household_rules.h"
#include "server/system_endpoints.h"
#include "server/webfiles.h"
#include "settings/settings.h"

namespace hp::library {
class Service;
}  // namespace hp::library

namespace hp::stream {
class Manager;
struct StartRequest;
}  // namespace hp::stream

namespace hp::server {

class AccountEndpoints;

struct ServerOptions {
  settings::Service* settings = nullptr;           // none: the name is "hearthplay"
  presence::Tracker* presence = nullptr;           // none: the server keeps its own
  auth::Service* auth = nullptr;                   // none: nobody can sign in
  SessionLookup* sessions = nullptr;               // none: the account service answers
  library::Service* library = nullptr;             // none: the library endpoints are absent
  stream::Manager* stream = nullptr;               // none (or no library): the stream endpoints are absent
  SecureAddress* secure = nullptr;
  Firewall* firewall = nullptr;                    // none: there is no firewall to change
  power::Waker* waker = nullptr;                   // none: this PC's own wake readiness
  std::function<std::vector<sysinfo::GPU>()> gpus; // none: this PC's adapters
  std::shared_ptr<const WebFiles> web;             // none: the web-app-not-built answer
  Logger log;
  NowFunc now = systemClock();                     // the rate limiters' clock
  std::function<std::vector<std::string>()> urls;  // the server's own LAN addresses
  Context bg = Context::background();              // for work that outlives a request
  std::string secureDomain;                        // parent domain of secure names
  std::string hostName;                            // empty: this machine's host name
  std::string version;                             // the program version /api/status shows
};

class Server final : public Frame {
 public:
  static std::unique_ptr<Server> New(ServerOptions opts);
  explicit Server(ServerOptions opts);
  ~Server() override;

  // The one-time code that lets another device create the first account; empty once an
  // account exists (or when nobody can sign in). Made on first demand.
  std::string SetupCode(const Context& ctx);

  // The household rules the library, collection and stream endpoints apply (without an
  // account service nobody is restricted).
  GameQuery gameQuery(const Request& r, bool includeHidden) const;
  std::string applyTimeLimit(const Request& r, stream::StartRequest& req) const;

  // The update manager, once it exists; may come while requests are served.
  void SetUpdater(Updater* u);

 private:
  Server(ServerOptions opts, std::unique_ptr<SessionLookup> accountSessions);
  // Adds a group the constructor built; a group the frame refuses is a fault in this
  // program, and serving without it would answer its routes wrongly.
  void addGroup(std::unique_ptr<EndpointGroup> group);

  ServerOptions opts_;
  std::unique_ptr<SessionLookup> accountSessions_;  // the account service behind the guard
  std::unique_ptr<HouseholdRules> household_;
  AccountEndpoints* accounts_ = nullptr;  // one of groups_
  SystemEndpoints* system_ = nullptr;     // one of groups_
  std::vector<std::unique_ptr<EndpointGroup>> groups_;
};

}  // namespace hp::server
