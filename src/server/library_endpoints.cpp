// The game library as the browser sees it: the list, single games with their art links, the
// pictures themselves, the library status, a rescan, and hiding games.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/library_endpoints.h"

#include "core/files.h"

namespace hp::server {

namespace {

constexpr std::string_view BadGameID = "bad game id";
constexpr std::string_view NoArt = "no art";

}  // namespace

nlohmann::json toGameJSON(const library::Game& g) {
  auto j = library::toJSON(g);
  // The version in each link moves whenever the pictures change, so a browser never reuses
  // a picture it cached for a year under the old link.
  auto art = nlohmann::json::object();
  for (const auto& kind : g.Art) art[kind] = fmt::format("/api/games/{}/art/{}?v={}", g.ID, kind, g.ArtVersion);
  j["art"] = std::move(art);
  return j;
}

void writeGame(const Frame& frame, library::Service& lib, ResponseWriter& w, const Request& r, std::int64_t id) {
  auto g = lib.Game(r.ctx, id, true, std::nullopt);
  if (!g) return frame.answerError(w, r, g.error());
  writeJSON(w, 200, toGameJSON(*g));
}

LibraryEndpoints::LibraryEndpoints(Frame& frame, library::Service& lib, const HouseholdRules& household,
                                   AuditTrail audit)
    : frame_(frame), lib_(lib), household_(household), audit_(std::move(audit)) {}

std::span<const Route<LibraryEndpoints>> LibraryEndpoints::Routes() {
  using L = LibraryEndpoints;
  static constexpr Route<L> rows[] = {
      {"GET /api/games", "S", &L::handleGames},
      {"GET /api/games/{id}", "S", &L::handleGame},
      {"GET /api/games/{id}/art/{kind}", "S", &L::handleArt},
      {"GET /api/library/status", "S", &L::handleLibraryStatus},
      {"POST /api/admin/library/scan", "SA", &L::handleRescan},
      {"PUT /api/admin/games/{id}", "SA", &L::handleUpdateGame},
  };
  return rows;
}

std::span<const ErrorAnswer> LibraryEndpoints::errorAnswers() const {
  // A game outside the person's view is answered like a missing one.
  static constexpr ErrorAnswer rows[] = {{&library::ErrNotFound, 404}};
  return rows;
}

void LibraryEndpoints::handleGames(ResponseWriter& w, Request& r) {
  const bool wantHidden = isAdmin(r) && queryValue(r.rawQuery, "hidden") == "1";
  auto q = household_.gameQuery(r, wantHidden);
  auto games = lib_.Games(r.ctx, q.includeHidden, q.collections);
  if (!games) return frame_.answerError(w, r, games.error());
  auto list = nlohmann::json::array();
  for (const auto& g : *games) list.push_back(toGameJSON(g));
  writeJSON(w, 200, list);
}

void LibraryEndpoints::handleGame(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  auto q = household_.gameQuery(r, isAdmin(r));
  auto g = lib_.Game(r.ctx, *id, q.includeHidden, q.collections);
  if (!g) return frame_.answerError(w, r, g.error());
  writeJSON(w, 200, toGameJSON(*g));
}

void LibraryEndpoints::handleArt(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  auto q = household_.gameQuery(r, isAdmin(r));
  auto path = lib_.ArtFile(r.ctx, *id, r.pathValue("kind"), q.includeHidden, q.collections);
  if (!path) return frame_.answerError(w, r, path.error());

  // The art pass may replace or remove the file at any moment; what was read is what is sent.
  std::error_code ec;
  auto modified = std::filesystem::last_write_time(*path, ec);
  if (ec) return writeError(w, 404, NoArt);
  auto bytes = readFile(*path);
  if (!bytes) return writeError(w, 404, NoArt);

  const std::string name = path->filename().string();
  w.header().set("Content-Type", path->extension() == ".png" ? "image/png" : "image/jpeg");
  // Links from the game JSON carry the art version and never change meaning; a bare link
  // may show a different picture tomorrow.
  const bool versioned = !queryValue(r.rawQuery, "v").value_or("").empty();
  w.header().set("Cache-Control", versioned ? "private, max-age=31536000, immutable" : "private, no-cache");
  const auto modTime = std::chrono::time_point_cast<TimePoint::duration>(
      std::chrono::file_clock::to_sys(modified));
  serveContentCopy(w, r, name, WebFile{*bytes, modTime});
}

void LibraryEndpoints::handleLibraryStatus(ResponseWriter& w, Request& r) {
  auto s = lib_.Status(r.ctx);
  if (!s) return frame_.answerError(w, r, s.error());
  // How many games are hidden is itself something only admins get to know.
  if (!isAdmin(r)) s->Hidden = 0;
  writeJSON(w, 200, library::toJSON(*s));
}

void LibraryEndpoints::handleRescan(ResponseWriter& w, Request& r) {
  auto sum = lib_.Rescan(r.ctx);
  if (!sum) return frame_.answerError(w, r, sum.error());
  writeJSON(w, 200, library::toJSON(*sum));
}

void LibraryEndpoints::handleUpdateGame(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  std::optional<bool> hidden;  // null is as good as missing
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("hidden", hidden); }); !got)
    return writeBodyError(w, got.error());
  if (!hidden) return writeError(w, 400, "nothing to change");

  if (auto res = lib_.SetHidden(r.ctx, *id, *hidden); !res) return frame_.answerError(w, r, res.error());
  audit_.record(r, *hidden ? "game.hide" : "game.show", std::to_string(*id));
  writeGame(frame_, lib_, w, r, *id);
}

}  // namespace hp::server
