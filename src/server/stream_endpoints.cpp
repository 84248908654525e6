// The stream endpoints: readiness and who plays, starting a stream (the browser's offer in,
// the PC's answer out), stopping it, and the two admin jobs that fetch what streaming needs.
#include "server/stream_endpoints.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace hp::server {

namespace {

constexpr std::string_view BadStreamSettings = "bad stream settings";
constexpr std::int64_t kMaxHeightLines = 4320;
constexpr std::int64_t kMaxFPS = 120;
constexpr std::int64_t kMaxBitrateKbps = 150000;

// A member left out (or null) keeps its zero: the stream manager's choice.
struct startBody {
  std::int64_t gameId = 0;
  std::string sdp;
  std::int64_t heightLines = 0;
  std::int64_t fps = 0;
  std::int64_t bitrateKbps = 0;  // "bitrate"
  bool launch = false;
  bool takeOver = false;
};

Result<void> readStart(const Request& r, startBody& b) {
  return readObject(r, [&](ObjectReader& rd) {
    rd.field("gameId", b.gameId)
        .field("sdp", b.sdp)
        .field("height", b.heightLines)
        .field("fps", b.fps)
        .field("bitrate", b.bitrateKbps)
        .field("launch", b.launch)
        .field("takeOver", b.takeOver);
  });
}

bool withinLimits(const startBody& b) {
  return !b.sdp.empty() && b.heightLines >= 0 && b.heightLines <= kMaxHeightLines && b.fps >= 0 &&
         b.fps <= kMaxFPS && b.bitrateKbps >= 0 && b.bitrateKbps <= kMaxBitrateKbps;
}

}  // namespace

StreamEndpoints::StreamEndpoints(Frame& frame, stream::Manager& streams, library::Service& lib,
                                 const HouseholdRules& household, AuditTrail audit, Context bg)
    : frame_(frame),
      streams_(streams),
      lib_(lib),
      household_(household),
      audit_(std::move(audit)),
      bg_(std::move(bg)) {}

std::span<const Route<StreamEndpoints>> StreamEndpoints::Routes() {
  using S = StreamEndpoints;
  static constexpr Route<S> rows[] = {
      {"GET /api/stream/status", "S", &S::handleStreamStatus},
      {"POST /api/stream/start", "S", &S::handleStreamStart, kLargeJSONBodyCapBytes, kSecretAnswer},
      {"POST /api/stream/stop", "S", &S::handleStreamStop},
      {"POST /api/admin/stream/ffmpeg", "SA", &S::handleDownloadFFmpeg},
      {"POST /api/admin/stream/driver", "SA", &S::handleInstallDriver},
  };
  return rows;
}

std::span<const ErrorAnswer> StreamEndpoints::errorAnswers() const {
  static constexpr ErrorAnswer rows[] = {
      {&stream::ErrNotReady, 503, Words::Full},
      {&stream::ErrNotAllowed, 403, Words::Full},
      // The game to stream is looked up in the person's view.
      {&library::ErrNotFound, 404},
  };
  return rows;
}

void StreamEndpoints::handleStreamStatus(ResponseWriter& w, Request&) {
  writeJSON(w, 200, stream::toJSON(streams_.Status()));
}

void StreamEndpoints::handleStreamStart(ResponseWriter& w, Request& r) {
  startBody body;
  if (auto got = readStart(r, body); !got) return writeBodyError(w, got.error());
  if (!withinLimits(body)) return writeError(w, 400, BadStreamSettings);

  const User& u = *userFrom(r);
  const auto q = household_.gameQuery(r, u.Role == auth::RoleAdmin);
  auto game = lib_.Game(r.ctx, body.gameId, q.includeHidden, q.collections);
  if (!game) return frame_.answerError(w, r, game.error());

  stream::StartRequest req;
  req.UserID = u.ID;
  req.User = u.Username;
  req.Admin = u.Role == auth::RoleAdmin;
  req.Restricted = u.Role == auth::RoleRestricted;
  if (const auto* s = sessionFrom(r)) req.Device = s->Device;
  req.Game = std::move(*game);
  req.Launch = body.launch;
  req.Offer = std::move(body.sdp);
  req.FromThisPC = fromThisPC(r);
  req.Height = static_cast<int>(body.heightLines);
  req.FPS = static_cast<int>(body.fps);
  req.Bitrate = static_cast<int>(body.bitrateKbps);
  req.TakeOver = body.takeOver;
  if (auto refusal = household_.applyTimeLimit(r, req); !refusal.empty()) return writeError(w, 403, refusal);

  const std::string title = req.Game.Title;
  auto res = streams_.Start(r.ctx, std::move(req));
  if (res.busy) {
    writeJSON(w, 409, {{"error", res.busy->text()},
                       {"active", stream::toJSON(res.busy->Active)},
                       {"canTakeOver", u.Role == auth::RoleAdmin}});
    return;
  }
  if (res.err) {
    if (frame_.errors().find(*res.err)) return frame_.answerError(w, r, *res.err);
    // Whatever else kept the stream from starting is the person's to read.
    frame_.log().warn("stream didn't start", {{"err", *res.err}, {"user", u.ID}});
    return writeError(w, 400, res.err->message());
  }
  // The stream runs whatever happens to this request now; so does its record.
  audit_.record(u.ID, "stream.start", title);
  writeJSON(w, 200, {{"sdp", res.answer}});
}

void StreamEndpoints::handleStreamStop(ResponseWriter& w, Request& r) {
  const User& u = *userFrom(r);
  auto res = streams_.Stop(u.ID, u.Role == auth::RoleAdmin);
  if (res || is(res.error(), stream::ErrNothingStreams)) return w.writeHeader(204);
  frame_.answerError(w, r, res.error());
}

// Both jobs run on the server's own context: they outlive the request that asked for them,
// and the browser follows them through the status.
void StreamEndpoints::handleDownloadFFmpeg(ResponseWriter& w, Request& r) {
  streams_.DownloadFFmpeg(bg_);
  audit_.record(userFrom(r)->ID, "stream.download-ffmpeg", "");
  writeJSON(w, 202, stream::toJSON(streams_.Status()));
}

void StreamEndpoints::handleInstallDriver(ResponseWriter& w, Request& r) {
  streams_.InstallControllerDriver(bg_);
  audit_.record(userFrom(r)->ID, "stream.install-driver", "");
  writeJSON(w, 202, stream::toJSON(streams_.Status()));
}

}  // namespace hp::server
