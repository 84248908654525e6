#include <gtest/gtest.h>

#include "library/scan.h"
#include "core/testing/tempdir.h"
#include "library/test_util.h"

namespace hp::library {
namespace {

using testing::copyFixture;
using hp::testing::TempDir;
using testing::testdata;
using testing::writeText;

// The launcher folder from the fixtures: nine manifests of which two are games (the rest are
// an add-on, a second copy, a half-finished download, an engine, a plugin, a broken file and
// one with a member of the wrong type), and the catalog cache as `catalogFile`.
void makeEpicFolder(const TempDir& tmp, const std::string& catalogFile) {
  for (const auto& e : std::filesystem::directory_iterator(testdata() / "epic"))
    if (e.path().extension() == ".item")
      copyFixture("epic/" + e.path().filename().string(), tmp.path / ("Manifests/" + e.path().filename().string()));
  copyFixture("epic/" + catalogFile, tmp.path / "Catalog/catcache.bin");
}

TEST(Epic, ScanKeepsGamesOnlyOnce) {
  // The cache as the launcher writes it (Base64 in lines), and as plain JSON: both are read.
  for (const std::string catalog : {"catcache.bin", "catalog.json"}) {
    SCOPED_TRACE(catalog);
    TempDir tmp;
    makeEpicFolder(tmp, catalog);
    auto games = scanEpic(tmp.path.string(), ArtHosts{.epicStoreDomain = "epicgames.com"});
    ASSERT_TRUE(games) << games.error().message();
    ASSERT_EQ(games->size(), 2u);

    const Found& fn = (*games)[0];
    EXPECT_EQ(fn.Store, "epic");
    EXPECT_EQ(fn.StoreID, "Fortnite");
    EXPECT_EQ(fn.Title, "Fortnite");
    EXPECT_EQ(fn.InstallDir, "C:\\Program Files\\Epic Games\\Fortnite");
    EXPECT_EQ(fn.SizeBytes, 30123456789);
    EXPECT_EQ(fn.Launch, (Launch{.URI = "com.epicgames.launcher://apps/fn:4fe75bbc5a674f4f9b356b5c90567da5:Fortnite"
                                        "?action=launch&silent=true",
                                 .Via = "Epic Games Launcher"}));
    EXPECT_EQ(fn.Meta.Description, "Battle royale.");
    EXPECT_EQ(fn.Meta.Developer, "Epic Games");
    EXPECT_FALSE(isZero(fn.InstalledAt));
    EXPECT_EQ(fn.Art.at("cover"), (std::vector<std::string>{
                                      "https://cdn1.epicgames.com/offer/fn/tall.jpg?h=900&w=600&resize=1",
                                      "https://cdn2.unrealengine.com/fn/offer-tall.jpg"}));
    // Already has a query: unchanged. The Thumbnail is plain http and is dropped.
    EXPECT_EQ(fn.Art.at("wide"), std::vector<std::string>{"https://cdn1.epicgames.com/offer/fn/box.jpg?x=1"});
    EXPECT_EQ(fn.Art.at("logo"), std::vector<std::string>{"https://cdn1.epicgames.com/offer/fn/logo.png"});

    // Member names in another case, and a namespace that needs escaping in the link.
    const Found& hades = (*games)[1];
    EXPECT_EQ(hades.StoreID, "Min");
    EXPECT_EQ(hades.Title, "Hades");
    EXPECT_EQ(hades.Launch.URI,
              "com.epicgames.launcher://apps/ns%20with%2Fodd%3Bchars%2C%3F:hades-item:Min?action=launch&silent=true");
    EXPECT_EQ(hades.Art.count("cover"), 0u);
    EXPECT_EQ(hades.Art.at("wide"),
              std::vector<std::string>{"https://cdn1.epicgames.com/hades/wide-newer.jpg?h=540&w=960&resize=1"});
    EXPECT_EQ(hades.Art.at("hero"),
              std::vector<std::string>{"https://cdn1.epicgames.com/hades/wide-newer.jpg?h=1080&w=1920&resize=1"});
  }
}

TEST(Epic, MissingCatalogCostsOnlyDetails) {
  TempDir tmp;
  copyFixture("epic/01_game.item", tmp.path / "Manifests/01_game.item");
  auto games = scanEpic(tmp.path.string());
  ASSERT_TRUE(games);
  ASSERT_EQ(games->size(), 1u);
  EXPECT_TRUE((*games)[0].Art.empty());
  EXPECT_EQ((*games)[0].Meta, Meta{});

  TempDir empty;  // no Manifests folder at all
  auto none = scanEpic(empty.path.string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Epic, CatalogDecoding) {
  EXPECT_TRUE(decodeEpicCatalog("").empty());
  EXPECT_TRUE(decodeEpicCatalog("bm90IGpzb24=").empty());             // Base64 of "not json"
  EXPECT_TRUE(decodeEpicCatalog(R"([{"id": 5}])").empty());           // wrong type anywhere: nothing
  EXPECT_TRUE(decodeEpicCatalog(R"({"id": "a"})").empty());           // not a list
  auto later = decodeEpicCatalog(R"([{"id": "a", "title": "one"}, {"ID": "a", "Title": "two"}, null])");
  ASSERT_EQ(later.size(), 2u);  // the null item is an empty one, keyed ""
  EXPECT_EQ(later.at("a").title, "two");
}

TEST(Epic, ManifestDecoding) {
  auto m = decodeEpicManifest(R"({"AppName": "a", "appname": "b", "InstallSize": null, "Other": [1, 2]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AppName, "b");  // the later member wins
  EXPECT_EQ(m->InstallSize, 0);
  for (const char* bad : {R"({"InstallSize": 1.5})", R"({"bIsIncompleteInstall": "true"})",
                          R"({"AppCategories": "games"})", R"({"AppCategories": [1]})", R"([])", "{"})
    EXPECT_FALSE(decodeEpicManifest(bad)) << bad;
}

TEST(Epic, ArtResizeOnlyOnStoreDomain) {
  epicCatalogItem item;
  item.keyImages = {{"DieselGameBoxTall", "https://cdn1.epicgames.com/a.jpg"},
                    {"OfferImageTall", "https://elsewhere.example/b.jpg?keep=1"},
                    {"DieselGameBoxLogo", "https://cdn1.epicgames.com/logo.png"}};
  const ArtSources art = epicArt(item, ArtHosts{.epicStoreDomain = "epicgames.com"});
  EXPECT_EQ(art.at("cover"), (std::vector<std::string>{"https://cdn1.epicgames.com/a.jpg?h=900&w=600&resize=1",
                                                        "https://elsewhere.example/b.jpg?keep=1"}));
  EXPECT_EQ(art.at("logo"), std::vector<std::string>{"https://cdn1.epicgames.com/logo.png"});
  EXPECT_EQ(art.count("wide"), 0u);
}

TEST(Epic, PathSegmentEscaping) {
  EXPECT_EQ(escapePathSegment("aZ09-_.~$&+=:@"), "aZ09-_.~$&+=:@");
  EXPECT_EQ(escapePathSegment("a b/c?d;e,f#g%h\xC3\xA9"), "a%20b%2Fc%3Fd%3Be%2Cf%23g%25h%C3%A9");
}

TEST(Epic, Base64) {
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aG\r\nk="), "hi");
  EXPECT_EQ(decodeBase64(""), "");
  for (const char* bad : {"aGk", "aG=k", "a===", "aGk=aGk=", "[{}]"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace hp::library
