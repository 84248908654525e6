// The route table: every endpoint in one place, with its guards. Endpoints are added here in
// the order of the API's table as they are built; until then their paths fall to the API
// catch-all. routeTable() lists what was registered, so tests can walk every route.

#include "server/server.h"

namespace hp::server {

void Server::registerRoutes(Router& r) {
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> server::Handler {
    return [this, m](ResponseWriter& w, Request& req) { (this->*m)(w, req); };
  };
  routes_.clear();
  // Guards, outermost first: S signed in, A admin only (always inside S), R rate limited.
  auto add = [&](std::string_view pattern, std::string_view guards, server::Handler handler) {
    for (auto g = guards.rbegin(); g != guards.rend(); ++g) {
      if (*g == 'S') handler = signedIn(std::move(handler));
      if (*g == 'A') handler = adminOnly(std::move(handler));
      if (*g == 'R') handler = rateLimited(std::move(handler));
    }
    r.handle(pattern, std::move(handler));
    routes_.push_back(RouteInfo{std::string(pattern), std::string(guards)});
  };
  // Without an account service nobody can sign in, and these paths fall to the catch-all.
  auto people = [&](std::string_view pattern, std::string_view guards, server::Handler handler) {
    if (opts_.auth) add(pattern, guards, std::move(handler));
  };
  // The game library needs the library service too.
  auto games = [&](std::string_view pattern, std::string_view guards, server::Handler handler) {
    if (opts_.auth && opts_.library) add(pattern, guards, std::move(handler));
  };

  people("GET /api/status", "", h(&Server::handleStatus));
  people("POST /api/setup", "R", h(&Server::handleSetup));
  people("GET /api/profiles", "", h(&Server::handleProfilesHousehold));
  people("POST /api/login", "R", h(&Server::handleLogin));
  people("POST /api/logout", "", h(&Server::handleLogout));
  people("GET /api/invites/{token}", "R", h(&Server::handleInviteInfo));
  people("POST /api/invites/{token}/accept", "R", h(&Server::handleInviteAccept));
  people("GET /api/me", "S", h(&Server::handleMe));
  add("POST /api/me/heartbeat", "S", h(&Server::handleHeartbeat));
  people("PUT /api/me/prefs", "S", h(&Server::handleSetPrefs));
  people("POST /api/me/password", "SR", h(&Server::handleChangePassword));
  people("GET /api/me/sessions", "S", h(&Server::handleSessions));
  people("DELETE /api/me/sessions/{id}", "S", h(&Server::handleRevokeSession));
  people("POST /api/me/sessions/revoke-others", "S", h(&Server::handleRevokeOthers));
  games("GET /api/games", "S", h(&Server::handleGames));
  games("GET /api/games/{id}", "S", h(&Server::handleGame));
  games("GET /api/games/{id}/art/{kind}", "S", h(&Server::handleArt));
  games("GET /api/library/status", "S", h(&Server::handleLibraryStatus));
  games("GET /api/collections", "S", h(&Server::handleCollections));
  games("POST /api/admin/collections", "SA", h(&Server::handleCreateCollection));
  games("PUT /api/admin/collections/order", "SA", h(&Server::handleReorderCollections));
  games("PUT /api/admin/collections/{id}", "SA", h(&Server::handleRenameCollection));
  games("DELETE /api/admin/collections/{id}", "SA", h(&Server::handleDeleteCollection));
  games("PUT /api/admin/collections/{id}/games/{game}", "SA", h(&Server::handleCollectionAdd));
  games("DELETE /api/admin/collections/{id}/games/{game}", "SA", h(&Server::handleCollectionRemove));
  games("GET /api/admin/games/{id}/overrides", "SA", h(&Server::handleGameOverrides));
  games("PUT /api/admin/games/{id}/title", "SA", h(&Server::handleSetGameTitle));
  games("POST /api/admin/games/{id}/art/{kind}", "SA", h(&Server::handleUploadArt));
  games("DELETE /api/admin/games/{id}/art/{kind}", "SA", h(&Server::handleResetArt));
  people("POST /api/me/handoff", "S", h(&Server::handleHandoffStart));
  people("POST /api/handoff", "R", h(&Server::handleHandoffRedeem));
  // Streams are of games, so they need the library and the stream manager.
  auto streams = [&](std::string_view pattern, std::string_view guards, server::Handler handler) {
    if (opts_.auth && opts_.library && opts_.stream) add(pattern, guards, std::move(handler));
  };
  streams("GET /api/stream/status", "S", h(&Server::handleStreamStatus));
  streams("POST /api/stream/start", "S", h(&Server::handleStreamStart));
  streams("POST /api/stream/stop", "S", h(&Server::handleStreamStop));
  streams("POST /api/admin/stream/ffmpeg", "SA", h(&Server::handleDownloadFFmpeg));
  streams("POST /api/admin/stream/driver", "SA", h(&Server::handleInstallDriver));
  games("POST /api/admin/library/scan", "SA", h(&Server::handleRescan));
  games("PUT /api/admin/games/{id}", "SA", h(&Server::handleUpdateGame));
  people("GET /api/admin/users", "SA", h(&Server::handleAdminUsers));
  people("POST /api/admin/invites", "SA", h(&Server::handleCreateInvite));
  people("DELETE /api/admin/users/{id}", "SA", h(&Server::handleDeleteUser));
  people("POST /api/login/pin", "R", h(&Server::handleLoginPIN));
  people("GET /api/admin/limits", "SA", h(&Server::handleLimitsList));
  people("PUT /api/admin/users/{id}/limits", "SA", h(&Server::handleSetLimits));
  people("PUT /api/admin/users/{id}/pin", "SA", h(&Server::handleSetPIN));
  people("GET /api/admin/devices", "SA", h(&Server::handleDevicesList));
  people("POST /api/admin/devices", "SA", h(&Server::handleTrustDevice));
  people("DELETE /api/admin/devices/{id}", "SA", h(&Server::handleRemoveDevice));

  r.handle("/api/", [](ResponseWriter& w, Request&) { writeError(w, 404, "no such API endpoint"); });
  r.handle("/", h(&Server::spa));
}

// Presence is recorded by the sign-in guard for every signed-in request; the heartbeat
// only keeps an open page counted while nobody clicks anything.
void Server::handleHeartbeat(ResponseWriter& w, Request&) { w.writeHeader(204); }

}  // namespace hp::server
