// The game library as the browser sees it: the list, single games with their art links, the
// pictures themselves, the library status, a rescan, and hiding games.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/library_endpoints.h"

#include "core/encoding.h"
#include "core/files.h"
#include "server/compression.h"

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

// ---- the game list, encoded once per view and catalog version ----

std::string GameListCache::viewKey(const GameQuery& q) {
  std::string key = q.includeHidden ? "hidden+" : "shown";
  if (!q.collections) return key + ":all";
  auto ids = *q.collections;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  key += ":in";
  for (auto id : ids) key += fmt::format(",{}", id);
  return key;
}

std::shared_ptr<const GameList> GameListCache::find(const std::string& view, std::uint64_t version) const {
  std::lock_guard lk(mu_);
  auto it = lists_.find(view);
  if (it == lists_.end() || it->second->version != version) return nullptr;
  return it->second;
}

void GameListCache::put(const std::string& view, std::shared_ptr<const GameList> list) {
  std::lock_guard lk(mu_);
  auto& slot = lists_[view];
  if (slot && slot->version > list->version) return;
  slot = std::move(list);
  if (lists_.size() <= kMaxViews) return;
  // Views of older versions go first; past that, everything but this one.
  const auto current = slot->version;
  std::erase_if(lists_, [&](const auto& kv) { return kv.second->version != current; });
  if (lists_.size() > kMaxViews) std::erase_if(lists_, [&](const auto& kv) { return kv.first != view; });
}

std::size_t GameListCache::size() const {
  std::lock_guard lk(mu_);
  return lists_.size();
}

namespace {

// The first 128 bits of the SHA-256 of the content, in hex: the same list gets the same tag
// in every run of the program, a different one practically never.
std::string contentTag(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr)) return {};
  return hexEncode(std::span<const std::uint8_t>(md.data(), 16));
}

// Made once per version and view, and sent many times: worth more effort than an answer
// compressed on the fly, yet quick enough that the first phone after a change doesn't wait.
constexpr int kListGzipLevel = 8;
constexpr int kListBrotliQuality = 5;

std::shared_ptr<const std::string> packed(std::string bytes, std::size_t plainSize) {
  if (bytes.empty() || bytes.size() >= plainSize) return nullptr;
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace

void LibraryEndpoints::handleGames(ResponseWriter& w, Request& r) {
  const bool wantHidden = isAdmin(r) && queryValue(r.rawQuery, "hidden") == "1";
  auto q = household_.gameQuery(r, wantHidden);
  const auto view = GameListCache::viewKey(q);
  // Read before the games: a change that lands in between makes the entry look older than
  // it is, which costs one more encoding, never a stale list.
  const auto version = lib_.CatalogVersion();
  auto list = lists_.find(view, version);
  std::unique_lock making(lists_.making(), std::defer_lock);
  if (!list) {
    making.lock();
    list = lists_.find(view, version);
  }
  if (!list) {
    auto games = lib_.Games(r.ctx, q.includeHidden, q.collections);
    if (!games) return frame_.answerError(w, r, games.error());
    auto json = nlohmann::json::array();
    for (const auto& g : *games) json.push_back(toGameJSON(g));
    std::string text;
    try {
      text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return frame_.answerError(w, r, Error(fmt::format("encode game list: {}", e.what())));
    }
    text += '\n';
    auto made = std::make_shared<GameList>();
    made->version = version;
    made->tag = contentTag(text);
    made->gzip = packed(gzipCompress(text, kListGzipLevel), text.size());
    made->br = packed(brotliCompress(text, kListBrotliQuality), text.size());
    made->plain = std::make_shared<const std::string>(std::move(text));
    list = made;
    lists_.put(view, std::move(made));
  }
  if (making.owns_lock()) making.unlock();

  auto& h = w.header();
  h.set("Content-Type", "application/json; charset=utf-8");
  // Kept by the browser, and asked again every time: the tag makes the asking cheap.
  h.set("Cache-Control", "private, no-cache");
  addVary(h, "Accept-Encoding");
  const Coding coding = AcceptedCodings::of(r).choose(list->gzip != nullptr, list->br != nullptr);
  if (!list->tag.empty()) {
    h.set("ETag", etagFor(list->tag, coding));
    if (noneMatchHits(r.header.get("If-None-Match"), list->tag)) return w.writeHeader(304);
  }
  if (coding != Coding::identity) h.set("Content-Encoding", codingName(coding));
  w.writeHeader(200);
  w.writeShared(coding == Coding::br ? list->br : coding == Coding::gzip ? list->gzip : list->plain);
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
  // The art pass replaces a picture by renaming a new file over it, so the time and the size
  // together tell one picture from the next.
  const auto modifiedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  const std::string tag = fmt::format("{:x}-{:x}", static_cast<std::uint64_t>(modifiedNs), bytes->size());
  // Links from the game JSON carry the art version and never change meaning; a bare link
  // may show a different picture tomorrow.
  const bool versioned = !queryValue(r.rawQuery, "v").value_or("").empty();
  w.header().set("Cache-Control", versioned ? "private, max-age=31536000, immutable" : "private, no-cache");
  const auto modTime = std::chrono::time_point_cast<TimePoint::duration>(
      std::chrono::file_clock::to_sys(modified));
  WebFile f;
  f.data = *bytes;
  f.modTime = modTime;
  f.etag = tag;
  serveContentCopy(w, r, name, f);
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
