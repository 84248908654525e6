#pragma once
// Accounts and sign-in: the first-run setup (with its one-time code for another device),
// signing in and out, invites, the signed-in person's own account and sessions, moving a
// session to the secure address, and an admin's account list, invites and deletions.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "core/clock.h"
#include "core/context.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "settings/settings.h"

namespace hp::server {

class AccountEndpoints final : public RoutesOf<AccountEndpoints> {
 public:
  struct Options {
    settings::Service* settings = nullptr;  // none: the name is "hearthplay"
    NowFunc now = systemClock();            // the setup limiter's and the handoffs' clock
    std::string version;                    // the program version the status shows
  };
  AccountEndpoints(Frame& frame, auth::Service& auth, Options opts);

  static std::span<const Route<AccountEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

  // The one-time code that lets another device create the first account; empty once an
  // account exists. Made on first demand.
  std::string SetupCode(const Context& ctx);

  // Signs `u` in on this browser: a new session, its cookie, and 200 with the person.
  void startSession(ResponseWriter& w, const Request& r, const User& u, bool remember);

 private:
  // startSession, unless the person has a second factor to give first.
  void startLogin(ResponseWriter& w, const Request& r, const User& u, bool remember);
  bool checkSetupCode(const Context& ctx, std::string_view typed);
  Result<std::string> newHandoff(std::int64_t userID);
  std::string serverName(const Request& r) const;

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

  Frame& frame_;
  auth::Service& auth_;
  Options opts_;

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
