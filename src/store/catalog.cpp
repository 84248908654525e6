// Catalog storage: the games table, collections and their members, and per-game
// overrides. The library service gives these rows their meaning.

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "store/internal.h"
#include "store/store.h"

namespace hp::store {

namespace {

// The order is a contract with scanGame, which reads by position. A new column goes at the end
// here and gets the next index there; a swap would put values into the wrong fields without an
// error.
const std::string kGameCols =
    "id, store, store_id, title, install_dir, size_bytes, launch, installed, hidden, added_at, seen_at, "
    "last_played, meta, meta_at, art, art_sources, art_at";

// Expects a row selected with kGameCols, positions 0 to 16. Flags are stored as integers, and any
// value other than 0 counts as true.
Game scanGame(const Stmt& st) {
  Game g;
  g.ID = st.getInt(0);
  g.Store = st.getText(1);
  g.StoreID = st.getText(2);
  g.Title = st.getText(3);
  g.InstallDir = st.getText(4);
  g.SizeBytes = st.getInt(5);
  g.Launch = st.getText(6);
  g.Installed = st.getInt(7) != 0;
  g.Hidden = st.getInt(8) != 0;
  g.AddedAt = st.getInt(9);
  g.SeenAt = st.getInt(10);
  g.LastPlayed = st.getInt(11);
  g.Meta = st.getText(12);
  g.MetaAt = st.getInt(13);
  g.Art = st.getText(14);
  g.ArtSources = st.getText(15);
  g.ArtAt = st.getInt(16);
  return g;
}

// The art column of an override: a JSON object of strings. Anything else reads as empty.
Override scanOverride(const Stmt& st) {
  Override o;
  o.GameID = st.getInt(0);
  o.Title = st.getText(1);
  try {
    // Broken text makes parse throw, and a member that isn't a string makes get throw. Both are
    // caught below, so one bad row can't fail a whole listing, and its title is still returned.
    auto j = nlohmann::json::parse(st.getText(2));
    if (j.is_object()) o.Art = j.get<std::map<std::string, std::string>>();
  } catch (const nlohmann::json::exception&) {
    o.Art.clear();
  }
  return o;
}

// Shared by the game queries below. The SQL must select exactly kGameCols, and args must match its
// placeholders in number and order.
Result<std::vector<Game>> games(Conn& c, const Context& ctx, std::string_view sql, Args args) {
  return getAll(c, ctx, sql, args, scanGame);
}

// On a conflict the row keeps added_at, hidden, art and meta_at. In an UPDATE every
// right-hand side reads the row as it was before the update.
constexpr std::string_view kUpsertGame =
    "INSERT INTO games (store, store_id, title, install_dir, size_bytes, launch, installed, added_at, seen_at, "
    "last_played, meta, art_sources) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?) "
    "ON CONFLICT(store, store_id) DO UPDATE SET "
    "title = excluded.title, "
    "install_dir = excluded.install_dir, "
    "size_bytes = excluded.size_bytes, "
    "launch = excluded.launch, "
    "installed = 1, "
    "seen_at = excluded.seen_at, "
    "last_played = MAX(games.last_played, excluded.last_played), "
    "meta = CASE WHEN games.meta_at = 0 THEN excluded.meta ELSE games.meta END, "
    "art_at = CASE WHEN games.art_sources = excluded.art_sources AND games.installed = 1 "
    "THEN games.art_at ELSE 0 END, "
    "art_sources = excluded.art_sources";

// Moves the catalog version when the writer returns: after its statement or transaction has
// ended and let go of the connection, so a reader that took the old version can only have
// read what was there before, or already the change.
class catalogWrite {
 public:
  // Writers declare it first, so it is destroyed last, after the result has been built. A null db
  // is accepted and makes the destructor do nothing.
  explicit catalogWrite(detail::Db* db) : db_(db) {}
  // A copy would move the version twice for one write.
  catalogWrite(const catalogWrite&) = delete;
  catalogWrite& operator=(const catalogWrite&) = delete;
  ~catalogWrite() {
    // Runs on every way out, failures included. A failed write thus moves the version too, which
    // costs a reader at most a needless reload, while a missed change would leave it with old
    // rows.
    if (db_) db_->catalogVersion.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  // Borrowed from the Store, which outlives this local object.
  detail::Db* db_;
};

}  // namespace

// The acquire load pairs with the increment in catalogWrite. Read the version before the rows it
// is meant to describe; the other way round, a write in between would label old rows with the new
// version.
std::uint64_t Store::CatalogVersion() const { return db_ ? db_->catalogVersion.load(std::memory_order_acquire) : 0; }

// ---- games ----

Result<std::int64_t> Store::SyncGames(const Context& ctx, std::span<const Game> rows,
                                      std::span<const std::string> settledStores, std::int64_t now) {
  // SyncGames writes one scan in a single transaction: it upserts the rows, then marks as not
  // installed what the settled stores no longer reported. It returns how many games were new.
  const catalogWrite changed(db_.get());
  std::int64_t added = 0;
  HP_CHECK(tx(ctx, [&](Tx& t) -> Result<void> {
    HP_TRY(Stmt exists, t.prepared(ctx, "SELECT COUNT(*) FROM games WHERE store = ? AND store_id = ?"));
    HP_TRY(Stmt upsert, t.prepared(ctx, kUpsertGame));
    for (const Game& g : rows) {
      HP_CHECK(exists.rebind({g.Store, g.StoreID}));
      HP_TRY(bool row, exists.step());
      // Has to be asked before the upsert, after which the row exists in any case. A game listed
      // twice in rows counts once, since the second pass finds it.
      if (row && exists.getInt(0) == 0) ++added;
      // The query was stepped to its row but not to its end; the reset closes it before the upsert
      // writes to the same table.
      exists.reset();
      // The order follows the VALUES list, where installed is the literal 1. AddedAt matters only
      // for a new row, and now becomes seen_at, which the step after the loop relies on.
      HP_CHECK(upsert.rebind({g.Store, g.StoreID, g.Title, g.InstallDir, g.SizeBytes, g.Launch, g.AddedAt, now,
                              g.LastPlayed, g.Meta, g.ArtSources}));
      HP_TRY(bool more, upsert.step());
      (void)more;
    }
    // The rows just written have seen_at equal to now and are spared by the strict comparison.
    // With now at 2000, a game last seen at 1990 is marked and one seen at 2000 is not. Stores
    // outside settledStores keep their games as they are. Rows are marked rather than deleted, so
    // hidden, art and added_at survive until the game returns.
    for (const std::string& store : settledStores)
      HP_CHECK(t.exec(ctx, "UPDATE games SET installed = 0 WHERE store = ? AND seen_at < ?", {store, now}));
    return ok();
  }));
  return added;
}

// Without allowed there is no filter by collection; with an empty list no game matches. Games that
// are not installed never appear.
Result<std::vector<Game>> Store::ListGames(const Context& ctx, bool includeHidden,
                                           const std::optional<std::vector<std::int64_t>>& allowed) {
  // Only fixed fragments are joined here; the allowed ids travel as one bound argument.
  std::string sql = "SELECT " + kGameCols + " FROM games WHERE installed = 1";
  if (!includeHidden) sql += " AND hidden = 0";
  // Declared outside the branch because the query in the lambda below still needs the text.
  std::string ids;
  if (allowed) {
    // A subquery instead of a join, so a game that is in two allowed collections is still listed
    // once.
    sql +=
        " AND id IN (SELECT game_id FROM collection_games WHERE collection_id IN (SELECT value FROM json_each(?)))";
    ids = detail::idsJSON(*allowed);
  }
  sql += " ORDER BY title COLLATE NOCASE";
  return with(ctx, [&](Conn& c) {
    // The two calls differ because the SQL has a placeholder only when allowed is set.
    if (allowed) return games(c, ctx, sql, {ids});
    return games(c, ctx, sql, {});
  });
}

// The queue is art_at = 0. SyncGames puts a game there when its art sources change or it comes
// back after being gone, and SetGameMeta does so on request. Recently played games come first, and
// id settles ties so the order is stable. Hidden games are included.
Result<std::vector<Game>> Store::GamesNeedingArt(const Context& ctx, int limit) {
  return with(ctx, [&](Conn& c) {
    return games(c, ctx,
                 "SELECT " + kGameCols +
                     " FROM games WHERE installed = 1 AND art_at = 0 "
                     "ORDER BY last_played DESC, added_at DESC, id ASC LIMIT ?",
                 {limit});
  });
}

// Works like GamesNeedingArt, with meta_at = 0 as the queue. While it is 0, each sync may also
// overwrite meta; once SetGameMeta stores a time, a sync leaves meta alone.
Result<std::vector<Game>> Store::GamesNeedingMeta(const Context& ctx, int limit) {
  return with(ctx, [&](Conn& c) {
    return games(c, ctx,
                 "SELECT " + kGameCols +
                     " FROM games WHERE installed = 1 AND meta_at = 0 "
                     "ORDER BY last_played DESC, added_at DESC, id ASC LIMIT ?",
                 {limit});
  });
}

// Finds hidden and uninstalled games too, so a caller that must not show them has to check the
// flags.
Result<Game> Store::GameByID(const Context& ctx, std::int64_t id) {
  return with(ctx, [&](Conn& c) -> Result<Game> {
    HP_TRY(auto rows, games(c, ctx, "SELECT " + kGameCols + " FROM games WHERE id = ?", {id}));
    if (rows.empty()) return fail(ErrNoRow);
    return std::move(rows.front());
  });
}

Result<bool> Store::GameInCollections(const Context& ctx, std::int64_t gameID,
                                      std::span<const std::int64_t> collectionIDs) {
  // Passed as a JSON array in one argument, so the SQL stays the same for any number of ids. An
  // empty array matches nothing and the answer is false.
  const std::string ids = detail::idsJSON(collectionIDs);
  return with(ctx, [&](Conn& c) -> Result<bool> {
    HP_TRY(std::int64_t n, c.scalar(ctx,
                                    "SELECT COUNT(*) FROM collection_games WHERE game_id = ? "
                                    "AND collection_id IN (SELECT value FROM json_each(?))",
                                    {gameID, ids}));
    return n > 0;
  });
}

Result<void> Store::SetGameHidden(const Context& ctx, std::int64_t id, bool hidden) {
  const catalogWrite changed(db_.get());
  // An id without a row ends in ErrNoRow. SQLite counts matched rows, so setting the value a game
  // already has still succeeds.
  return affectedOne(exec(ctx, "UPDATE games SET hidden = ? WHERE id = ?", {hidden, id}));
}

// An artAt other than 0 takes the game out of the GamesNeedingArt queue; with 0 it would stay
// there.
Result<void> Store::SetGameArt(const Context& ctx, std::int64_t id, std::string_view artJSON, std::int64_t artAt) {
  const catalogWrite changed(db_.get());
  return affectedOne(exec(ctx, "UPDATE games SET art = ?, art_at = ? WHERE id = ?", {artJSON, artAt, id}));
}

// With resetArt the art time goes back to 0 and the game is queued for art again. The art column
// itself keeps its content until SetGameArt replaces it.
Result<void> Store::SetGameMeta(const Context& ctx, std::int64_t id, std::string_view metaJSON, std::int64_t metaAt,
                                bool resetArt) {
  const catalogWrite changed(db_.get());
  return affectedOne(
      exec(ctx, "UPDATE games SET meta = ?, meta_at = ?, art_at = CASE WHEN ? THEN 0 ELSE art_at END WHERE id = ?",
           {metaJSON, metaAt, resetArt, id}));
}

Result<GameCounts> Store::CountGames(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<GameCounts> {
    GameCounts out;
    // A store with no installed game has no group, so it is missing from ByStore rather than
    // present with 0.
    HP_CHECK(c.each(ctx, "SELECT store, COUNT(*) FROM games WHERE installed = 1 GROUP BY store", {},
                    [&](const Stmt& st) -> Result<void> {
                      out.ByStore[st.getText(0)] = st.getInt(1);
                      return ok();
                    }));
    // Each comparison yields 1 or 0, so SUM counts the matches. Over no rows SUM is NULL, which
    // COALESCE turns into 0.
    HP_CHECK(c.one(ctx,
                   "SELECT COALESCE(SUM(hidden <> 0), 0), COALESCE(SUM(art_at = 0), 0), "
                   "COALESCE(SUM(meta_at = 0), 0) FROM games WHERE installed = 1",
                   {}, [&](const Stmt& st) -> Result<void> {
                     out.Hidden = st.getInt(0);
                     out.ArtPending = st.getInt(1);
                     out.MetaPending = st.getInt(2);
                     return ok();
                   }));
    return out;
  });
}

// ---- collections ----

Result<std::vector<Collection>> Store::Collections(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<std::vector<Collection>> {
    std::vector<Collection> out;
    // Maps a collection id to its index in out. An index stays valid when push_back moves the
    // elements, a pointer would not. With ids 7 and 4 in sort order, 7 maps to 0 and 4 to 1.
    std::map<std::int64_t, std::size_t> at;
    HP_CHECK(c.each(ctx, "SELECT id, name, sort FROM collections ORDER BY sort, id", {},
                    [&](const Stmt& st) -> Result<void> {
                      at[st.getInt(0)] = out.size();
                      out.push_back(Collection{st.getInt(0), st.getText(1), st.getInt(2), {}});
                      return ok();
                    }));
    HP_CHECK(c.each(ctx, "SELECT collection_id, game_id FROM collection_games ORDER BY game_id", {},
                    [&](const Stmt& st) -> Result<void> {
                      // A member whose collection was not in the first query is skipped. The rows
                      // arrive by game_id, so each GameIDs list is ascending.
                      if (auto it = at.find(st.getInt(0)); it != at.end()) out[it->second].GameIDs.push_back(st.getInt(1));
                      return ok();
                    }));
    return out;
  });
}

Result<std::vector<CollectionName>> Store::CollectionNames(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<std::vector<CollectionName>> {
    std::vector<CollectionName> out;
    // Equal sort values are ordered by name here, but by id in Collections, so the two can differ
    // on ties.
    HP_CHECK(c.each(ctx, "SELECT id, name FROM collections ORDER BY sort, name COLLATE NOCASE, id", {},
                    [&](const Stmt& st) -> Result<void> {
                      out.push_back(CollectionName{st.getInt(0), st.getText(1)});
                      return ok();
                    }));
    return out;
  });
}

Result<Collection> Store::CreateCollection(const Context& ctx, std::string_view name) {
  const catalogWrite changed(db_.get());
  const std::int64_t now = unixSeconds(systemNow());
  return with(ctx, [&](Conn& c) -> Result<Collection> {
    // The new collection goes last: with sort values 1, 2 and 5 it gets 6, and in an empty table
    // 1.
    HP_TRY(ExecResult r, c.exec(ctx,
                                "INSERT INTO collections (name, sort, created_at) "
                                "VALUES (?, (SELECT COALESCE(MAX(sort), 0) + 1 FROM collections), ?)",
                                {name, now}));
    Collection out;
    // The sort value was computed inside the insert, so the row is read back on the same
    // connection to return it.
    HP_TRY(bool found, c.one(ctx, "SELECT id, name, sort FROM collections WHERE id = ?", {r.lastInsertId},
                             [&](const Stmt& st) -> Result<void> {
                               out = Collection{st.getInt(0), st.getText(1), st.getInt(2), {}};
                               return ok();
                             }));
    if (!found) return fail(ErrNoRow);
    return out;
  });
}

Result<void> Store::RenameCollection(const Context& ctx, std::int64_t id, std::string_view name) {
  const catalogWrite changed(db_.get());
  return affectedOne(exec(ctx, "UPDATE collections SET name = ? WHERE id = ?", {name, id}));
}

Result<void> Store::DeleteCollection(const Context& ctx, std::int64_t id) {
  const catalogWrite changed(db_.get());
  return affectedOne(exec(ctx, "DELETE FROM collections WHERE id = ?", {id}));
}

Result<void> Store::AddToCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID) {
  const catalogWrite changed(db_.get());
  return with(ctx, [&](Conn& c) -> Result<void> {
    // The product is 0 as soon as either the collection or the game is missing, so one query
    // checks both and gives ErrNoRow below.
    HP_TRY(std::int64_t both, c.scalar(ctx,
                                       "SELECT (SELECT COUNT(*) FROM collections WHERE id = ?) * "
                                       "(SELECT COUNT(*) FROM games WHERE id = ?)",
                                       {collectionID, gameID}));
    if (both == 0) return fail(ErrNoRow);
    // OR IGNORE skips a row that would break a uniqueness rule, so adding a game again is no
    // error.
    return justError(c.exec(ctx, "INSERT OR IGNORE INTO collection_games (collection_id, game_id) VALUES (?, ?)",
                            {collectionID, gameID}));
  });
}

Result<void> Store::RemoveFromCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID) {
  const catalogWrite changed(db_.get());
  // Unlike the other deletes there is no check for an affected row: removing a game that isn't in
  // the collection succeeds.
  return justError(
      exec(ctx, "DELETE FROM collection_games WHERE collection_id = ? AND game_id = ?", {collectionID, gameID}));
}

// Accepts only a complete reordering: as many ids as there are collections, none twice, each
// existing. With collections 1, 2 and 3, the input 3, 1, 2 gives them the positions 2, 3 and 1.
// The input 3, 3, 1 fails on the repeat and 3, 1, 9 on the unknown id; either error leaves the
// transaction, so positions already written are not kept.
Result<void> Store::ReorderCollections(const Context& ctx, std::span<const std::int64_t> ids) {
  const catalogWrite changed(db_.get());
  return tx(ctx, [&](Tx& t) -> Result<void> {
    HP_TRY(std::int64_t n, t.scalar(ctx, "SELECT COUNT(*) FROM collections"));
    if (static_cast<std::int64_t>(ids.size()) != n) return fail(ErrBadOrder);
    std::set<std::int64_t> seen;
    std::int64_t pos = 0;
    for (std::int64_t id : ids) {
      if (!seen.insert(id).second) return fail(ErrBadOrder);
      auto r = affectedOne(t.exec(ctx, "UPDATE collections SET sort = ? WHERE id = ?", {++pos, id}));
      // An unknown id is the caller's mistake in the order and is reported as such; other database
      // errors pass through unchanged below.
      if (!r && is(r.error(), ErrNoRow)) return fail(ErrBadOrder);
      HP_CHECK(r);
    }
    return ok();
  });
}

// ---- overrides ----

Result<std::map<std::int64_t, Override>> Store::Overrides(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<std::map<std::int64_t, Override>> {
    std::map<std::int64_t, Override> out;
    HP_CHECK(c.each(ctx, "SELECT game_id, title, art FROM game_overrides", {}, [&](const Stmt& st) -> Result<void> {
      Override o = scanOverride(st);
      // Using o on both sides is fine: std::move is only a cast, and GameID is a plain integer
      // that a move leaves intact.
      out[o.GameID] = std::move(o);
      return ok();
    }));
    return out;
  });
}

Result<Override> Store::OverrideFor(const Context& ctx, std::int64_t gameID) {
  return with(ctx, [&](Conn& c) -> Result<Override> {
    Override o;
    // Without a stored row the result is an empty override that carries the id, not ErrNoRow. The
    // game itself is not looked up.
    o.GameID = gameID;
    HP_CHECK(c.one(ctx, "SELECT game_id, title, art FROM game_overrides WHERE game_id = ?", {gameID},
                   [&](const Stmt& st) -> Result<void> {
                     o = scanOverride(st);
                     return ok();
                   }));
    return o;
  });
}

// Reads the override, lets change edit it and writes it back in one transaction, so the edit
// starts from the stored state and callers need only touch the fields they mean to alter.
Result<void> Store::UpdateOverride(const Context& ctx, std::int64_t gameID,
                                   const std::function<void(Override&)>& change) {
  const catalogWrite changed(db_.get());
  return tx(ctx, [&](Tx& t) -> Result<void> {
    HP_TRY(std::int64_t n, t.scalar(ctx, "SELECT COUNT(*) FROM games WHERE id = ?", {gameID}));
    if (n == 0) return fail(ErrNoRow);
    Override o;
    HP_CHECK(t.one(ctx, "SELECT game_id, title, art FROM game_overrides WHERE game_id = ?", {gameID},
                   [&](const Stmt& st) -> Result<void> {
                     o = scanOverride(st);
                     return ok();
                   }));
    // Needed when no row was found and o is still blank, so that change sees the right id. The
    // writes below use gameID, so altering o.GameID in change has no effect.
    o.GameID = gameID;
    change(o);

    bool keep = !o.Title.empty();
    // The key "v" alone doesn't justify a row. An empty title with only "v" in the art deletes the
    // override; any further key, or a title, keeps it.
    for (const auto& [key, value] : o.Art) keep = keep || key != "v";
    if (!keep) return justError(t.exec(ctx, "DELETE FROM game_overrides WHERE game_id = ?", {gameID}));

    std::string art;
    try {
      // dump throws on strings that are not valid UTF-8; the catch turns that into an error
      // result, and nothing is written.
      art = nlohmann::json(o.Art).dump();  // a std::map: keys come out sorted
    } catch (const nlohmann::json::exception& e) {
      return failf("store: override art for game {}: {}", gameID, e.what());
    }
    // Replaces title and art together, which is why both were loaded before change ran.
    return justError(t.exec(ctx,
                            "INSERT INTO game_overrides (game_id, title, art) VALUES (?, ?, ?) "
                            "ON CONFLICT(game_id) DO UPDATE SET title = excluded.title, art = excluded.art",
                            {gameID, o.Title, art}));
  });
}

}  // namespace hp::store
