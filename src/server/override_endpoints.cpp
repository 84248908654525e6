// An admin's own title and pictures for a game. Every change answers with the game as the
// library now shows it, so the page can draw the new links at once, and is audited once the
// library has made it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "library/library.h"
#include "server/multipart.h"
#include "server/server.h"

namespace hp::server {

namespace {

constexpr std::string_view BadGameID = "bad game id";
// One byte past the library's limit, so an oversized picture is refused for its size rather
// than cut short and refused as damaged.
constexpr std::size_t kMaxPictureRead = 10 * 1024 * 1024 + 1;

}  // namespace

void Server::handleGameOverrides(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  auto o = opts_.library->Override(r.ctx, *id);
  if (!o) return customizeError(w, r, o.error());
  writeJSON(w, 200, library::toJSON(*o));
}

void Server::handleSetGameTitle(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  std::optional<std::string> title;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("title", title); }); !got)
    return writeError(w, 400, got.error().message());
  // An empty title is how the override goes away; a missing one is a mistake.
  if (!title) return writeError(w, 400, ErrMalformed.message());
  if (auto res = opts_.library->SetTitle(r.ctx, *id, *title); !res) return customizeError(w, r, res.error());
  auditChange(r, "game.rename", std::to_string(*id));
  writeGame(w, r, *id);
}

void Server::handleUploadArt(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  const std::string kind = r.pathValue("kind");
  auto body = r.readBody();
  if (!body) {
    if (is(body.error(), ErrBodyTooLarge)) return writeError(w, 413, "that picture is over 10 MB");
    return writeError(w, 400, "couldn't read that picture");
  }
  std::optional<std::string_view> part;
  if (auto boundary = multipartBoundary(r.header.get("Content-Type")))
    if (auto p = formPart(*body, *boundary, "file")) part = *p;
  if (!part) return writeError(w, 400, "choose a picture to upload");

  auto res = opts_.library->SetArt(r.ctx, *id, kind, part->substr(0, kMaxPictureRead));
  if (!res) return customizeError(w, r, res.error());
  auditChange(r, "game.art", fmt::format("{}/{}", *id, kind));
  writeGame(w, r, *id);
}

void Server::handleResetArt(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  const std::string kind = r.pathValue("kind");
  if (auto res = opts_.library->ResetArt(r.ctx, *id, kind); !res) return customizeError(w, r, res.error());
  auditChange(r, "game.art-reset", fmt::format("{}/{}", *id, kind));
  writeGame(w, r, *id);
}

}  // namespace hp::server
