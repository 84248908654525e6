// The stream endpoints: readiness and who plays, starting a stream (the browser's offer in,
// the PC's answer out), stopping it, and the two admin jobs that fetch what streaming needs.

#include <string>
#include <string_view>

#include "library/library.h"
#include "server/server.h"
#include "stream/stream.h"

namespace hp::server {

namespace {

constexpr std::string_view BadStreamSettings = "bad stream settings";

struct startBody {
  std::int64_t gameId = 0;
  std::string sdp;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::int64_t bitrate = 0;
  bool launch = false;
  bool takeOver = false;
};

// Strict: only the known keys, each of its own type; a key left out (or null) keeps its zero.
bool decodeStart(const nlohmann::json& v, startBody& b) {
  if (!onlyKeys(v, {"gameId", "sdp", "height", "fps", "bitrate", "launch", "takeOver"})) return false;
  const auto integer = [&](const char* key, std::int64_t& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    dst = it->get<std::int64_t>();
    return true;
  };
  const auto boolean = [&](const char* key, bool& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    dst = it->get<bool>();
    return true;
  };
  if (auto it = v.find("sdp"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    b.sdp = it->get<std::string>();
  }
  return integer("gameId", b.gameId) && integer("height", b.height) && integer("fps", b.fps) &&
         integer("bitrate", b.bitrate) && boolean("launch", b.launch) && boolean("takeOver", b.takeOver);
}

bool withinLimits(const startBody& b) {
  return !b.sdp.empty() && b.height >= 0 && b.height <= 4320 && b.fps >= 0 && b.fps <= 120 && b.bitrate >= 0 &&
         b.bitrate <= 150000;
}

}  // namespace

void Server::handleStreamStatus(ResponseWriter& w, Request&) {
  writeJSON(w, 200, stream::toJSON(opts_.stream->Status()));
}

void Server::handleStreamStart(ResponseWriter& w, Request& r) {
  startBody body;
  if (auto got = readJSON(r, body, decodeStart); !got) return writeError(w, 400, got.error().message());
  if (!withinLimits(body)) return writeError(w, 400, BadStreamSettings);

  const User& u = *userFrom(r);
  const auto q = gameQuery(r, u.Role == auth::RoleAdmin);
  auto game = opts_.library->Game(r.ctx, body.gameId, q.includeHidden, q.collections);
  if (!game) return authError(w, r, game.error());

  stream::StartRequest req;
  req.UserID = u.ID;
  req.User = u.Username;
  req.Admin = u.Role == auth::RoleAdmin;
  req.Restricted = u.Role == auth::RoleRestricted;
  if (const auto* s = sessionFrom(r)) req.Device = s->Device;
  req.Game = std::move(*game);
  req.Launch = body.launch;
  req.Offer = std::move(body.sdp);
  req.Height = static_cast<int>(body.height);
  req.FPS = static_cast<int>(body.fps);
  req.Bitrate = static_cast<int>(body.bitrate);
  req.TakeOver = body.takeOver;
  if (auto refusal = applyTimeLimit(r, req); !refusal.empty()) return writeError(w, 403, refusal);

  const std::string title = req.Game.Title;
  auto res = opts_.stream->Start(r.ctx, std::move(req));
  if (res.busy) {
    writeJSON(w, 409, {{"error", res.busy->text()},
                       {"active", stream::toJSON(res.busy->Active)},
                       {"canTakeOver", u.Role == auth::RoleAdmin}});
    return;
  }
  if (res.err) {
    if (is(*res.err, stream::ErrNotReady)) return writeError(w, 503, res.err->message());
    log_.warn("stream didn't start", {{"err", *res.err}, {"user", u.ID}});
    return writeError(w, 400, res.err->message());
  }
  // The stream runs whatever happens to this request now; so does its record.
  if (opts_.auth) opts_.auth->audit(opts_.bg, u.ID, "stream.start", title);
  writeJSON(w, 200, {{"sdp", res.answer}});
}

void Server::handleStreamStop(ResponseWriter& w, Request& r) {
  const User& u = *userFrom(r);
  auto res = opts_.stream->Stop(u.ID, u.Role == auth::RoleAdmin);
  if (res || is(res.error(), stream::ErrNothingStreams)) return w.writeHeader(204);
  if (is(res.error(), stream::ErrNotAllowed)) return writeError(w, 403, res.error().message());
  authError(w, r, res.error());
}

// Both jobs run on the server's own context: they outlive the request that asked for them,
// and the browser follows them through the status.
void Server::handleDownloadFFmpeg(ResponseWriter& w, Request& r) {
  opts_.stream->DownloadFFmpeg(opts_.bg);
  if (opts_.auth) opts_.auth->audit(opts_.bg, userFrom(r)->ID, "stream.download-ffmpeg", "");
  writeJSON(w, 202, stream::toJSON(opts_.stream->Status()));
}

void Server::handleInstallDriver(ResponseWriter& w, Request& r) {
  opts_.stream->InstallControllerDriver(opts_.bg);
  if (opts_.auth) opts_.auth->audit(opts_.bg, userFrom(r)->ID, "stream.install-driver", "");
  writeJSON(w, 202, stream::toJSON(opts_.stream->Status()));
}

}  // namespace hp::server
