// The route table: every endpoint in one place. Endpoints are added here in the order of
// the API's table as they are built; until then their paths fall to the API catch-all.

#include "server/server.h"

namespace hp::server {

void Server::registerRoutes(Router& r) {
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> server::Handler {
    return [this, m](ResponseWriter& w, Request& req) { (this->*m)(w, req); };
  };
  auto S = [this](server::Handler next) { return signedIn(std::move(next)); };

  r.handle("POST /api/me/heartbeat", S(h(&Server::handleHeartbeat)));

  r.handle("/api/", [](ResponseWriter& w, Request&) { writeError(w, 404, "no such API endpoint"); });
  r.handle("/", h(&Server::spa));
}

// Presence is recorded by the sign-in guard for every signed-in request; the heartbeat
// only keeps an open page counted while nobody clicks anything.
void Server::handleHeartbeat(ResponseWriter& w, Request&) { w.writeHeader(204); }

}  // namespace hp::server
