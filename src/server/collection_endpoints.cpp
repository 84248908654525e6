// Collections: everyone sees the ones holding games they may see; admins make, rename,
// order and fill them. Every change is audited once the library has made it.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/library.h"
#include "server/server.h"
#include "store/store.h"

namespace hp::server {

namespace {

constexpr std::string_view BadCollectionID = "bad collection id";

}  // namespace

// The library's refusals are the person's to read; the rest maps like any service error.
// A picture's refusal says why in its full text.
void Server::customizeError(ResponseWriter& w, const Request& r, const Error& err) {
  for (const Error* e : {&library::ErrBadName, &store::ErrBadOrder})
    if (is(err, *e)) return writeError(w, 400, e->message());
  for (const Error* e : {&library::ErrTitleTooLong, &library::ErrBadImage})
    if (is(err, *e)) return writeError(w, 400, err.message());
  authError(w, r, err);
}

void Server::handleCollections(ResponseWriter& w, Request& r) {
  const auto* u = userFrom(r);
  const bool admin = u && u->Role == auth::RoleAdmin;
  auto q = gameQuery(r, admin);
  auto games = opts_.library->Games(r.ctx, q.includeHidden, q.collections);
  if (!games) return authError(w, r, games.error());
  auto all = opts_.library->Collections(r.ctx);
  if (!all) return authError(w, r, all.error());
  std::set<std::int64_t> visible;
  for (const auto& g : *games) visible.insert(g.ID);
  auto list = nlohmann::json::array();
  for (auto& c : *all) {
    std::erase_if(c.GameIDs, [&](std::int64_t id) { return !visible.contains(id); });
    // An empty collection is only news to the people who can fill it.
    if (c.GameIDs.empty() && !admin) continue;
    list.push_back(library::toJSON(c));
  }
  writeJSON(w, 200, list);
}

void Server::handleCreateCollection(ResponseWriter& w, Request& r) {
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeError(w, 400, got.error().message());
  auto c = opts_.library->CreateCollection(r.ctx, name);
  if (!c) return customizeError(w, r, c.error());
  auditChange(r, "collection.create", c->Name);
  writeJSON(w, 200, library::toJSON(*c));
}

void Server::handleRenameCollection(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadCollectionID);
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeError(w, 400, got.error().message());
  if (auto res = opts_.library->RenameCollection(r.ctx, *id, name); !res) return customizeError(w, r, res.error());
  auditChange(r, "collection.rename", std::to_string(*id));
  writeJSON(w, 200, {{"id", *id}, {"name", library::cleanCollectionName(name).value_or("")}});
}

void Server::handleDeleteCollection(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, BadCollectionID);
  if (auto res = opts_.library->DeleteCollection(r.ctx, *id); !res) return customizeError(w, r, res.error());
  auditChange(r, "collection.delete", std::to_string(*id));
  w.writeHeader(204);
}

void Server::handleReorderCollections(ResponseWriter& w, Request& r) {
  std::vector<std::int64_t> ids;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("ids", ids); }); !got)
    return writeError(w, 400, got.error().message());
  if (auto res = opts_.library->ReorderCollections(r.ctx, ids); !res) return customizeError(w, r, res.error());
  w.writeHeader(204);
}

void Server::collectionMember(ResponseWriter& w, Request& r, bool add) {
  auto id = pathID(r);
  auto game = idParam(r, "game");
  if (!id || !game) return writeError(w, 400, "bad id");
  auto res = add ? opts_.library->AddToCollection(r.ctx, *id, *game)
                 : opts_.library->RemoveFromCollection(r.ctx, *id, *game);
  if (!res) return customizeError(w, r, res.error());
  auditChange(r, add ? "collection.add" : "collection.remove", fmt::format("{}/{}", *id, *game));
  w.writeHeader(204);
}

void Server::handleCollectionAdd(ResponseWriter& w, Request& r) { collectionMember(w, r, true); }
void Server::handleCollectionRemove(ResponseWriter& w, Request& r) { collectionMember(w, r, false); }

}  // namespace hp::server
