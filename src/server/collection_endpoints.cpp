// Collections: everyone sees the ones holding games they may see; admins make, rename,
// order and fill them. Every change is audited once the library has made it.
#include "server/collection_endpoints.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"

namespace hp::server {

namespace {

// Shared by rename and delete, which take one id from the path; collectionMember reads two and has
// its own wording.
constexpr std::string_view BadCollectionID = "bad collection id";

}  // namespace

// Only the audit trail is held by value. The frame, the library and the household rules are kept
// as references, so they must outlive this object.
CollectionEndpoints::CollectionEndpoints(Frame& frame, library::Service& lib, const HouseholdRules& household,
                                         AuditTrail audit)
    : frame_(frame), lib_(lib), household_(household), audit_(std::move(audit)) {}

std::span<const Route<CollectionEndpoints>> CollectionEndpoints::Routes() {
  using C = CollectionEndpoints;
  // Static storage matters here: the returned span points at these rows after the function has
  // ended. The path "order" also fits the {id} pattern of the rename row, so both PUT rows cover
  // that address.
  static constexpr Route<C> rows[] = {
      {"GET /api/collections", "S", &C::handleCollections},
      {"POST /api/admin/collections", "SA", &C::handleCreateCollection},
      {"PUT /api/admin/collections/order", "SA", &C::handleReorderCollections},
      {"PUT /api/admin/collections/{id}", "SA", &C::handleRenameCollection},
      {"DELETE /api/admin/collections/{id}", "SA", &C::handleDeleteCollection},
      {"PUT /api/admin/collections/{id}/games/{game}", "SA", &C::handleCollectionAdd},
      {"DELETE /api/admin/collections/{id}/games/{game}", "SA", &C::handleCollectionRemove},
      {"GET /api/admin/games/{id}/overrides", "SA", &C::handleGameOverrides},
      {"PUT /api/admin/games/{id}/title", "SA", &C::handleSetGameTitle},
      {"POST /api/admin/games/{id}/art/{kind}", "SA", &C::handleUploadArt, kPictureUploadBodyCapBytes},
      {"DELETE /api/admin/games/{id}/art/{kind}", "SA", &C::handleResetArt},
  };
  return rows;
}

// The library's refusals are the person's to read; a picture's refusal says why in its full
// text. A missing game is answered as everywhere else.
std::span<const ErrorAnswer> CollectionEndpoints::errorAnswers() const {
  // The rows hold addresses of error objects and are static for the same reason as the routes.
  // Handlers pass library errors to answerError instead of picking a status themselves, so a new
  // refusal needs its row here.
  static constexpr ErrorAnswer rows[] = {
      {&library::ErrBadName, 400},
      {&store::ErrBadOrder, 400},
      {&library::ErrTitleTooLong, 400, Words::Full},
      {&library::ErrBadImage, 400, Words::Full},
      {&library::ErrNotFound, 404},
  };
  return rows;
}

// Fetches the games this person may see, then all collections, and cuts each collection down to
// those games. Ids of games outside the query are thus left out of the answer, for admins too.
void CollectionEndpoints::handleCollections(ResponseWriter& w, Request& r) {
  const bool admin = isAdmin(r);
  auto q = household_.gameQuery(r, admin);
  auto games = lib_.Games(r.ctx, q.includeHidden, q.collections);
  if (!games) return frame_.answerError(w, r, games.error());
  auto all = lib_.Collections(r.ctx);
  if (!all) return frame_.answerError(w, r, all.error());
  std::set<std::int64_t> visible;
  for (const auto& g : *games) visible.insert(g.ID);
  auto list = nlohmann::json::array();
  for (auto& c : *all) {
    // With games 3 and 8 visible, a collection of 3, 5 and 8 is sent as 3 and 8. This must come
    // before the emptiness test, so that a collection holding only unseen games counts as empty.
    std::erase_if(c.GameIDs, [&](std::int64_t id) { return !visible.contains(id); });
    // An empty collection is only news to the people who can fill it.
    if (c.GameIDs.empty() && !admin) continue;
    list.push_back(library::toJSON(c));
  }
  writeJSON(w, 200, list);
}

// The audit entry and the answer both use the collection the library returned, not the name as it
// was sent.
void CollectionEndpoints::handleCreateCollection(ResponseWriter& w, Request& r) {
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeBodyError(w, got.error());
  auto c = lib_.CreateCollection(r.ctx, name);
  if (!c) return frame_.answerError(w, r, c.error());
  audit_.record(r, "collection.create", c->Name);
  writeJSON(w, 200, library::toJSON(*c));
}

void CollectionEndpoints::handleRenameCollection(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadCollectionID);
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeBodyError(w, got.error());
  if (auto res = lib_.RenameCollection(r.ctx, *id, name); !res) return frame_.answerError(w, r, res.error());
  audit_.record(r, "collection.rename", std::to_string(*id));
  // The rename returns no name to this handler, so the answer runs the sent one through
  // cleanCollectionName again; the empty string stands in if that yields nothing.
  writeJSON(w, 200, {{"id", *id}, {"name", library::cleanCollectionName(name).value_or("")}});
}

void CollectionEndpoints::handleDeleteCollection(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadCollectionID);
  if (auto res = lib_.DeleteCollection(r.ctx, *id); !res) return frame_.answerError(w, r, res.error());
  audit_.record(r, "collection.delete", std::to_string(*id));
  w.writeHeader(204);
}

// The ids are handed over in the order they were sent. ErrBadOrder from the library becomes a 400
// through errorAnswers.
void CollectionEndpoints::handleReorderCollections(ResponseWriter& w, Request& r) {
  std::vector<std::int64_t> ids;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("ids", ids); }); !got)
    return writeBodyError(w, got.error());
  if (auto res = lib_.ReorderCollections(r.ctx, ids); !res) return frame_.answerError(w, r, res.error());
  w.writeHeader(204);
}

// Adding and removing differ only in the library call and the audit action, so both routes share
// the id checks, the error path and the empty 204 answer.
void CollectionEndpoints::collectionMember(ResponseWriter& w, Request& r, bool add) {
  auto id = pathID(r);
  auto game = idParam(r, "game");
  if (!id || !game) return writeError(w, 400, "bad id");
  auto res = add ? lib_.AddToCollection(r.ctx, *id, *game)
                 : lib_.RemoveFromCollection(r.ctx, *id, *game);
  if (!res) return frame_.answerError(w, r, res.error());
  // Both ids go into one audit subject, collection first: game 17 in collection 4 reads "4/17".
  audit_.record(r, add ? "collection.add" : "collection.remove", fmt::format("{}/{}", *id, *game));
  w.writeHeader(204);
}

void CollectionEndpoints::handleCollectionAdd(ResponseWriter& w, Request& r) { collectionMember(w, r, true); }
void CollectionEndpoints::handleCollectionRemove(ResponseWriter& w, Request& r) { collectionMember(w, r, false); }

}  // namespace hp::server
