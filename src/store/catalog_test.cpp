/*
 * Checks how scans, the art and metadata passes, collections and overrides change the catalog,
 * reading results back through the store's own calls and through plain SQL. Tests usually sync
 * some scanned rows first, look up the ids the database gave them, then make the change under
 * test. Timestamps are small numbers handed in by the test, so the value in a column shows which
 * write put it there. The last test watches the catalog version, which has to move with catalog
 * changes and stay put otherwise.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/store.h"
#include "store/test_util.h"

namespace hp::store {
namespace {

using testing::Rows;

// Builds a row as a scan would report it, with fixed values that tests override one by one. The
// install directory follows the id, so "10" gives "/games/10". Fields not set here keep the
// defaults of Game, and the store fills in the row id, the installed flag and the time seen.
Game found(std::string store, std::string id, std::string title) {
  Game g;
  g.Store = std::move(store);
  g.StoreID = std::move(id);
  g.Title = std::move(title);
  g.InstallDir = "/games/" + g.StoreID;
  g.SizeBytes = 1000;
  g.Launch = R"({"via":"Steam"})";
  g.AddedAt = 100;
  g.Meta = R"({"developer":"scan"})";
  g.ArtSources = R"({"cover":["https://a/1.jpg"]})";
  return g;
}

// The helpers record failures without stopping the test, then hand back a value that is unlikely
// to pass the next check, such as -1 or a blank Game.
class CatalogTest : public testing::StoreTest {
 protected:
  // The settled list names the stores whose scan finished. A game missing from rows is marked not
  // installed only if its store is in that list. The result is the number of rows that were new,
  // and -1 stands for a failed sync because no real count can be negative.
  std::int64_t sync(const std::vector<Game>& rows, std::vector<std::string> settled, std::int64_t now) {
    auto r = store->SyncGames(ctx, rows, settled, now);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(-1);
  }
  // Row ids come from the database, so tests find a game by its store and the id it has there. If
  // no row matches, the lookup goes on with id 0 after the failed expectation instead of reading
  // past the end of the result.
  Game byKey(const std::string& store_, const std::string& id) {
    auto rows = sql("SELECT id FROM games WHERE store = '" + store_ + "' AND store_id = '" + id + "'");
    EXPECT_EQ(rows.size(), 1u);
    return store->GameByID(ctx, rows.empty() ? 0 : std::stoll(rows[0][0])).value_or(Game{});
  }
  // The order of the result is kept, so comparing titles checks sorting too. The extra expectation
  // matters where an empty list is wanted: without it a failed call would look the same.
  std::vector<std::string> titles(const Result<std::vector<Game>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& g : *r) out.push_back(g.Title);
    return out;
  }
  // A snapshot of the collection positions, ordered by id so that two snapshots differ only when a
  // stored value does.
  Rows sorts() { return sql("SELECT id, sort FROM collections ORDER BY id"); }
};

TEST_F(CatalogTest, SyncInsertsAndCountsNewRows) {
  std::vector<Game> rows = {found("steam", "10", "Alpha"), found("gog", "20", "Beta")};
  EXPECT_EQ(sync(rows, {"gog", "steam"}, 500), 2);
  Game a = byKey("steam", "10");
  // The expected row is the scanned one with only ID, Installed and SeenAt changed. Comparing
  // whole rows therefore also proves that the sync stored the other fields unaltered.
  Game want = rows[0];
  want.ID = a.ID;
  want.Installed = true;
  want.SeenAt = 500;
  EXPECT_EQ(a, want);

  // The two known rows are sent again with one new one, and only the new one is counted.
  rows.push_back(found("epic", "x", "Gamma"));
  EXPECT_EQ(sync(rows, {"epic", "gog", "steam"}, 600), 1);
}

TEST_F(CatalogTest, RescanKeepsWhatOnlyTheEnrichmentAndAdminsWrite) {
  Game g = found("steam", "10", "Alpha");
  // Three values meet in this column: 300 first, then 200, which must be ignored, then 700, which
  // must win.
  g.LastPlayed = 300;
  sync({g}, {"steam"}, 500);
  const std::int64_t id = byKey("steam", "10").ID;
  ASSERT_TRUE(store->SetGameArt(ctx, id, R"({"cover":"cover.jpg"})", 510));
  ASSERT_TRUE(store->SetGameHidden(ctx, id, true));

  // Before the metadata pass, a rescan replaces meta; last_played never goes down.
  Game again = g;
  again.Title = "Alpha Remastered";
  again.InstallDir = "/elsewhere";
  again.SizeBytes = 2000;
  again.Launch = R"({"via":"the game itself"})";
  again.LastPlayed = 200;
  // A later scan must not move the date the game was added, so the check below still wants 100.
  again.AddedAt = 999;
  again.Meta = R"({"developer":"rescan"})";
  // The row is updated in place, so nothing counts as new.
  EXPECT_EQ(sync({again}, {"steam"}, 600), 0);
  Game got = byKey("steam", "10");
  EXPECT_EQ(got.Title, "Alpha Remastered");
  EXPECT_EQ(got.InstallDir, "/elsewhere");
  EXPECT_EQ(got.SizeBytes, 2000);
  EXPECT_EQ(got.Launch, again.Launch);
  EXPECT_EQ(got.LastPlayed, 300);
  EXPECT_EQ(got.AddedAt, 100);
  EXPECT_EQ(got.SeenAt, 600);
  EXPECT_TRUE(got.Hidden);
  EXPECT_EQ(got.Art, R"({"cover":"cover.jpg"})");
  EXPECT_EQ(got.ArtAt, 510);  // same sources, still installed
  EXPECT_EQ(got.Meta, R"({"developer":"rescan"})");

  // After the metadata pass, fetched metadata survives rescans.
  ASSERT_TRUE(store->SetGameMeta(ctx, id, R"({"developer":"store"})", 610, false));
  // Higher than the stored 300, so this time the column follows the scan. The meta in this row is
  // still the "rescan" text, which must now lose to the fetched one.
  again.LastPlayed = 700;
  sync({again}, {"steam"}, 700);
  got = byKey("steam", "10");
  EXPECT_EQ(got.Meta, R"({"developer":"store"})");
  EXPECT_EQ(got.MetaAt, 610);
  EXPECT_EQ(got.LastPlayed, 700);
  EXPECT_EQ(got.ArtAt, 510);
}

TEST_F(CatalogTest, ArtPassRestartsWhenSourcesChangeOrTheGameComesBack) {
  sync({found("steam", "1", "A"), found("steam", "2", "B"), found("gog", "3", "C")}, {"gog", "steam"}, 500);
  // Each game starts with an art time of 510, so a 0 further down can only come from a sync.
  for (auto [st, key] : {std::pair{"steam", "1"}, {"steam", "2"}, {"gog", "3"}})
    ASSERT_TRUE(store->SetGameArt(ctx, byKey(st, key).ID, "{}", 510));

  // Game 2 is gone from a settled store; game 3's store failed to scan, so it stays installed.
  Game changed = found("steam", "1", "A");
  // Only the address of the cover differs, which is enough to set the art time back to 0.
  changed.ArtSources = R"({"cover":["https://b/2.jpg"]})";
  // Games 2 and 3 are both missing from the rows, but only steam is settled. That makes game 2 not
  // installed and leaves game 3 alone.
  sync({changed}, {"steam"}, 600);
  EXPECT_EQ(byKey("steam", "1").ArtAt, 0);
  EXPECT_FALSE(byKey("steam", "2").Installed);
  // Going away doesn't clear the art time. Coming back does, as the last sync of this test shows.
  EXPECT_EQ(byKey("steam", "2").ArtAt, 510);
  EXPECT_TRUE(byKey("gog", "3").Installed);

  // Back with the very same sources: the pass runs again all the same.
  sync({changed, found("steam", "2", "B")}, {"steam"}, 700);
  EXPECT_TRUE(byKey("steam", "2").Installed);
  EXPECT_EQ(byKey("steam", "2").ArtAt, 0);
}

TEST_F(CatalogTest, SyncIsAllOrNothing) {
  sync({found("steam", "1", "Kept")}, {"steam"}, 500);
  // The games table has a CHECK constraint that refuses this store name, which makes the sync fail
  // on a row and not on its arguments.
  Game bad = found("itch", "9", "Bad store");
  // The bad row stands last, behind one insert and one rename, so the test covers valid changes
  // that share a sync with a failing row.
  auto r = store->SyncGames(ctx, std::vector<Game>{found("steam", "2", "New"), found("steam", "1", "Renamed"), bad},
                            std::vector<std::string>{"steam"}, 600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("CHECK constraint failed"), std::string::npos) << r.error().message();
  // One row with its old title and the old time 500 means that the insert, the rename and the new
  // seen time were all undone.
  EXPECT_EQ(sql("SELECT store_id, title, seen_at, installed FROM games"), (Rows{{"1", "Kept", "500", "1"}}));
}

TEST_F(CatalogTest, ListingFiltersAndOrders) {
  sync({found("steam", "1", "beta"), found("steam", "2", "Alpha"), found("gog", "3", "gamma"),
        found("epic", "4", "Delta")},
       {"epic", "gog", "steam"}, 500);
  // Epic is settled but reports nothing, so Delta becomes not installed and must be missing from
  // every listing below. The other stores needn't be settled, since all their games are in the
  // rows.
  sync({found("steam", "1", "beta"), found("steam", "2", "Alpha"), found("gog", "3", "gamma")}, {"epic"}, 600);
  const std::int64_t alpha = byKey("steam", "2").ID, gamma = byKey("gog", "3").ID;
  ASSERT_TRUE(store->SetGameHidden(ctx, gamma, true));
  auto c1 = store->CreateCollection(ctx, "Family").value();
  auto c2 = store->CreateCollection(ctx, "Empty").value();
  ASSERT_TRUE(store->AddToCollection(ctx, c1.ID, alpha));
  ASSERT_TRUE(store->AddToCollection(ctx, c1.ID, gamma));

  using V = std::vector<std::string>;
  using Ids = std::optional<std::vector<std::int64_t>>;
  // The flag decides whether hidden games are listed, and the optional list limits the result to
  // collections. No list at all means no limit.
  EXPECT_EQ(titles(store->ListGames(ctx, false, std::nullopt)), (V{"Alpha", "beta"}));
  EXPECT_EQ(titles(store->ListGames(ctx, true, std::nullopt)), (V{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(titles(store->ListGames(ctx, true, Ids{{c1.ID}})), (V{"Alpha", "gamma"}));
  // A game qualifies by being in one of the collections, so the empty c2 takes nothing away. Gamma
  // is a member of c1 too, but it is hidden and the flag is off.
  EXPECT_EQ(titles(store->ListGames(ctx, false, Ids{{c1.ID, c2.ID}})), (V{"Alpha"}));
  EXPECT_EQ(titles(store->ListGames(ctx, true, Ids{{c2.ID}})), V{});
  // A list that is present but empty is not the same as no list: it allows no collection, so no
  // game matches.
  EXPECT_EQ(titles(store->ListGames(ctx, true, Ids{std::vector<std::int64_t>{}})), V{});

  // The empty collection comes first, so the answer has to take account of the whole list. Being
  // hidden doesn't affect membership.
  std::vector<std::int64_t> in{c2.ID, c1.ID};
  EXPECT_TRUE(store->GameInCollections(ctx, gamma, in).value());
  EXPECT_FALSE(store->GameInCollections(ctx, gamma, std::vector<std::int64_t>{c2.ID}).value());
  EXPECT_FALSE(store->GameInCollections(ctx, gamma, std::vector<std::int64_t>{}).value());
}

TEST_F(CatalogTest, WorkListsAndCounts) {
  // All these games share one title, so the order checked below can't come from the titles.
  auto mk = [](std::string id, std::int64_t lastPlayed, std::int64_t addedAt) {
    Game g = found("steam", std::move(id), "T");
    g.LastPlayed = lastPlayed;
    g.AddedAt = addedAt;
    return g;
  };
  // No store is settled here, so this sync can't mark a game as not installed.
  sync({mk("a", 0, 10), mk("b", 50, 10), mk("c", 0, 30), mk("d", 0, 10), found("gog", "e", "T")}, {}, 500);
  ASSERT_TRUE(store->SetGameArt(ctx, byKey("steam", "c").ID, "{}", 5));
  ASSERT_TRUE(store->SetGameMeta(ctx, byKey("steam", "b").ID, "{}", 5, false));
  // Written straight to the table to take game e out of both work lists without another sync.
  sql("UPDATE games SET installed = 0 WHERE store = 'gog'");

  auto ids = [&](const Result<std::vector<Game>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r);
    if (!r) return out;
    for (const auto& g : *r) out.push_back(g.StoreID);
    return out;
  };
  using V = std::vector<std::string>;
  // last_played desc, then added_at desc, then id.
  EXPECT_EQ(ids(store->GamesNeedingArt(ctx, 10)), (V{"b", "a", "d"}));
  EXPECT_EQ(ids(store->GamesNeedingMeta(ctx, 10)), (V{"c", "a", "d"}));
  // The limit cuts the list after sorting, so the two most urgent games are the ones that remain.
  EXPECT_EQ(ids(store->GamesNeedingMeta(ctx, 2)), (V{"c", "a"}));

  ASSERT_TRUE(store->SetGameHidden(ctx, byKey("steam", "d").ID, true));
  // Four installed steam games, one of them hidden. Games a, b and d lack art and a, c and d lack
  // metadata, which gives 3 and 3, so hidden games count as work too. The gog game is not
  // installed and adds no entry.
  EXPECT_EQ(store->CountGames(ctx).value(), (GameCounts{{{"steam", 4}}, 1, 3, 3}));
  sql("DELETE FROM games");
  EXPECT_EQ(store->CountGames(ctx).value(), GameCounts{});
}

TEST_F(CatalogTest, SingleRowUpdates) {
  sync({found("steam", "1", "A")}, {}, 500);
  const std::int64_t id = byKey("steam", "1").ID;
  ASSERT_TRUE(store->SetGameArt(ctx, id, R"({"cover":"c.jpg"})", 600));
  ASSERT_TRUE(store->SetGameMeta(ctx, id, R"({"a":1})", 700, false));
  EXPECT_EQ(byKey("steam", "1").ArtAt, 600);
  // With the last argument true, new metadata also sets the art time back to 0, so the art pass
  // visits the game again. The art already stored stays usable until then. The call before this
  // one passed false and left 600 in place.
  ASSERT_TRUE(store->SetGameMeta(ctx, id, R"({"a":2})", 800, true));
  Game g = byKey("steam", "1");
  EXPECT_EQ(g.Meta, R"({"a":2})");
  EXPECT_EQ(g.MetaAt, 800);
  EXPECT_EQ(g.ArtAt, 0);
  EXPECT_EQ(g.Art, R"({"cover":"c.jpg"})");

  // An update that matches no row must say so with ErrNoRow, not pass as a success.
  for (auto r : {store->SetGameHidden(ctx, 999, true), store->SetGameArt(ctx, 999, "{}", 1),
                 store->SetGameMeta(ctx, 999, "{}", 1, true)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoRow));
  }
  EXPECT_TRUE(is(store->GameByID(ctx, 999).error(), ErrNoRow));
}

TEST_F(CatalogTest, Collections) {
  sync({found("steam", "1", "A"), found("steam", "2", "B")}, {}, 500);
  const std::int64_t g1 = byKey("steam", "1").ID, g2 = byKey("steam", "2").ID;
  // Created in an order that is not alphabetical, so the listing below shows that the sort value
  // goes before the name.
  auto zed = store->CreateCollection(ctx, "zed").value();
  auto alpha = store->CreateCollection(ctx, "Alpha").value();
  EXPECT_EQ(zed, (Collection{zed.ID, "zed", 1, {}}));
  EXPECT_EQ(alpha.Sort, 2);

  // Added with the second game first, while the listing below has g1 before g2, so the order of
  // adding is not what it reports.
  ASSERT_TRUE(store->AddToCollection(ctx, zed.ID, g2));
  ASSERT_TRUE(store->AddToCollection(ctx, zed.ID, g1));
  ASSERT_TRUE(store->AddToCollection(ctx, zed.ID, g1));  // already there: fine
  // ErrNoRow covers a missing collection and a missing game alike.
  for (auto r : {store->AddToCollection(ctx, 999, g1), store->AddToCollection(ctx, zed.ID, 999),
                 store->RenameCollection(ctx, 999, "x"), store->DeleteCollection(ctx, 999)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoRow));
  }
  ASSERT_TRUE(store->RemoveFromCollection(ctx, alpha.ID, g1));  // not a member: fine

  EXPECT_EQ(store->Collections(ctx).value(),
            (std::vector<Collection>{{zed.ID, "zed", 1, {g1, g2}}, {alpha.ID, "Alpha", 2, {}}}));

  // Same sort: names break the tie without regard to case.
  sql("UPDATE collections SET sort = 5");
  ASSERT_TRUE(store->RenameCollection(ctx, alpha.ID, "beta"));
  EXPECT_EQ(store->CollectionNames(ctx).value(), (std::vector<CollectionName>{{alpha.ID, "beta"}, {zed.ID, "zed"}}));

  ASSERT_TRUE(store->DeleteCollection(ctx, zed.ID));
  // Both memberships of the deleted collection go with it, but the games themselves stay.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM collection_games"), (Rows{{"0"}}));
  EXPECT_TRUE(store->GameByID(ctx, g1));
  // The remaining collection has sort 5, so the next one gets 6. The value is the highest in use
  // plus one; counting collections would give 2.
  EXPECT_EQ(store->CreateCollection(ctx, "next")->Sort, 6);
}

TEST_F(CatalogTest, ReorderNamesEveryCollectionOnceOrChangesNothing) {
  std::vector<std::int64_t> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(store->CreateCollection(ctx, n)->ID);
  const Rows before = sorts();

  // Two of these have the right length of three, so comparing lengths alone wouldn't refuse them:
  // one holds an unknown id and the other repeats one.
  const std::vector<std::vector<std::int64_t>> bad = {
      {ids[2], ids[1]},                  // missing
      {ids[2], ids[1], ids[0], 999},     // extra
      {ids[2], ids[1], 999},             // unknown
      {ids[2], ids[2], ids[0]},          // repeated
      {},
  };
  for (const auto& order : bad) {
    auto r = store->ReorderCollections(ctx, order);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrBadOrder));
    EXPECT_EQ(r.error().message(), "that isn't the list of collections");
    // Checked after each attempt, so a partly applied order would show up right where it happened.
    EXPECT_EQ(sorts(), before);
  }

  ASSERT_TRUE(store->ReorderCollections(ctx, std::vector<std::int64_t>{ids[2], ids[0], ids[1]}));
  std::vector<std::string> names;
  const auto listed = store->Collections(ctx).value();
  for (const auto& c : listed) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(CatalogTest, Overrides) {
  sync({found("steam", "1", "A"), found("steam", "2", "B")}, {}, 500);
  const std::int64_t g1 = byKey("steam", "1").ID, g2 = byKey("steam", "2").ID;

  // A game without an override yields a blank one carrying its id, not an error.
  EXPECT_EQ(store->OverrideFor(ctx, g1).value(), (Override{g1, "", {}}));
  auto r = store->UpdateOverride(ctx, 999, [](Override& o) { o.Title = "x"; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNoRow));

  // The callback edits the override in place and the store writes back what it leaves there.
  ASSERT_TRUE(store->UpdateOverride(ctx, g1, [](Override& o) {
    o.Title = "Custom";
    // Given out of order on purpose: the stored text has its keys sorted, so the same art always
    // gives the same text.
    o.Art = {{"v", "5"}, {"logo", "override-logo.png"}, {"cover", "override-cover.jpg"}};
  }));
  EXPECT_EQ(sql("SELECT game_id, title, art FROM game_overrides"),
            (Rows{{std::to_string(g1), "Custom",
                   R"({"cover":"override-cover.jpg","logo":"override-logo.png","v":"5"})"}}));

  // The change sees the stored override.
  ASSERT_TRUE(store->UpdateOverride(ctx, g1, [](Override& o) {
    EXPECT_EQ(o.Title, "Custom");
    o.Title.clear();
    o.Art.erase("logo");
  }));
  // The title is gone but a cover is left, so the row has to stay.
  EXPECT_EQ(store->OverrideFor(ctx, g1).value(), (Override{g1, "", {{"cover", "override-cover.jpg"}, {"v", "5"}}}));

  // Nothing left but the version stamp: the row goes.
  ASSERT_TRUE(store->UpdateOverride(ctx, g1, [](Override& o) {
    o.Art.erase("cover");
    o.Art["v"] = "6";
  }));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM game_overrides"), (Rows{{"0"}}));

  // Damaged art text reads as an empty map.
  ASSERT_TRUE(store->UpdateOverride(ctx, g2, [](Override& o) { o.Title = "Other"; }));
  // A number where a file name belongs spoils the whole map, while the title in the same row is
  // still read.
  sql("UPDATE game_overrides SET art = '{\"cover\": 7}' WHERE game_id = " + std::to_string(g2));
  EXPECT_EQ(store->Overrides(ctx).value(), (std::map<std::int64_t, Override>{{g2, {g2, "Other", {}}}}));

  // Removing the game removes its override.
  sql("PRAGMA foreign_keys = ON; DELETE FROM games WHERE id = " + std::to_string(g2));
  EXPECT_TRUE(store->Overrides(ctx).value().empty());
}

}  // namespace
}  // namespace hp::store

namespace hp::store {
namespace {

// Whatever is built from the catalog is kept under its version: every catalog change must
// move it, failed ones too (a half-done change is a change), and nothing else should, or
// the sign-ins of a busy evening would throw away the encoded game lists every time.
TEST_F(CatalogTest, CatalogVersionMovesWithEveryCatalogChangeOnly) {
  // Beta is there so that the sync in the list below, which leaves it out, has a game to mark as
  // not installed.
  sync({found("steam", "10", "Alpha"), found("steam", "20", "Beta")}, {"steam"}, 500);
  const auto alpha = byKey("steam", "10").ID;
  auto coll = store->CreateCollection(ctx, "Kids");
  ASSERT_TRUE(coll);
  const std::int64_t collID = coll->ID;

  // These run in order against one store, so deleting the collection comes last, after the entries
  // that use it. Results are dropped because failures count too: hiding game 999 finds no row, and
  // the reorder leaves out the collection "More", yet both must move the version.
  struct Change {
    std::string name;
    std::function<void()> run;
  } changes[] = {
      {"sync", [&] { sync({found("steam", "10", "Alpha")}, {"steam"}, 600); }},
      {"hide", [&] { (void)store->SetGameHidden(ctx, alpha, true); }},
      {"hide a missing game", [&] { (void)store->SetGameHidden(ctx, 999, true); }},
      {"art", [&] { (void)store->SetGameArt(ctx, alpha, R"({"cover":"c.png"})", 700); }},
      {"meta", [&] { (void)store->SetGameMeta(ctx, alpha, "{}", 700, false); }},
      {"create collection", [&] { (void)store->CreateCollection(ctx, "More"); }},
      {"rename collection", [&] { (void)store->RenameCollection(ctx, collID, "Little ones"); }},
      {"add to collection", [&] { (void)store->AddToCollection(ctx, collID, alpha); }},
      {"remove from collection", [&] { (void)store->RemoveFromCollection(ctx, collID, alpha); }},
      {"reorder", [&] { (void)store->ReorderCollections(ctx, std::vector<std::int64_t>{collID}); }},
      {"override", [&] { (void)store->UpdateOverride(ctx, alpha, [](Override& o) { o.Title = "Mine"; }); }},
      {"delete collection", [&] { (void)store->DeleteCollection(ctx, collID); }},
  };
  for (const auto& c : changes) {
    const auto before = store->CatalogVersion();
    c.run();
    // Only growth is required, not a step of exactly one, so a change may move the version more
    // than once.
    EXPECT_GT(store->CatalogVersion(), before) << c.name;
  }

  // The calls below include a write, but to the settings and not to the catalog.
  const auto before = store->CatalogVersion();
  (void)store->ListGames(ctx, true, std::nullopt);
  (void)store->Collections(ctx);
  (void)store->Overrides(ctx);
  (void)store->SetSetting(ctx, "server_name", "den");
  (void)store->CountUsers(ctx);
  EXPECT_EQ(store->CatalogVersion(), before) << "reads and other tables leave it where it was";
}

}  // namespace
}  // namespace hp::store
