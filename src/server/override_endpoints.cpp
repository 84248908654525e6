// An admin's own title and pictures for a game. Every change answers with the game as the
// library now shows it, so the page can draw the new links at once, and is audited once the
// library has made it.
#include "server/collection_endpoints.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/library_endpoints.h"
#include "server/multipart.h"

namespace hp::server {

namespace {

constexpr std::string_view BadGameID = "bad game id";
// One byte past the library's limit, so an oversized picture is refused for its size rather
// than cut short and refused as damaged.
constexpr std::size_t kMaxPictureReadBytes = 10 * 1024 * 1024 + 1;

}  // namespace

void CollectionEndpoints::handleGameOverrides(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  auto o = lib_.Override(r.ctx, *id);
  if (!o) return frame_.answerError(w, r, o.error());
  writeJSON(w, 200, library::toJSON(*o));
}

void CollectionEndpoints::handleSetGameTitle(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  std::optional<std::string> title;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("title", title); }); !got)
    return writeBodyError(w, got.error());
  // An empty title is how the override goes away; a missing one is a mistake.
  if (!title) return writeError(w, 400, ErrMalformed.message());
  if (auto res = lib_.SetTitle(r.ctx, *id, *title); !res) return frame_.answerError(w, r, res.error());
  audit_.record(r, "game.rename", std::to_string(*id));
  writeGame(frame_, lib_, w, r, *id);
}

void CollectionEndpoints::handleUploadArt(ResponseWriter& w, Request& r) {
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

  auto res = lib_.SetArt(r.ctx, *id, kind, part->substr(0, kMaxPictureReadBytes));
  if (!res) return frame_.answerError(w, r, res.error());
  audit_.record(r, "game.art", fmt::format("{}/{}", *id, kind));
  writeGame(frame_, lib_, w, r, *id);
}

void CollectionEndpoints::handleResetArt(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadGameID);
  const std::string kind = r.pathValue("kind");
  if (auto res = lib_.ResetArt(r.ctx, *id, kind); !res) return frame_.answerError(w, r, res.error());
  audit_.record(r, "game.art-reset", fmt::format("{}/{}", *id, kind));
  writeGame(frame_, lib_, w, r, *id);
}

}  // namespace hp::server
