/*
 * Exercises the Steam part of the library scan: finding library folders, deciding which app
 * manifests count as games, listing artwork sources and parsing a time field. Most tests lay out a
 * small Steam tree in a temporary directory, from fixture manifests or inline VDF text, and
 * compare what the scan returns with fixed values, including error text. Folder, game and artwork
 * lists are compared by position, so their order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "library/scan.h"
#include "core/testing/tempdir.h"
#include "library/test_util.h"

namespace hp::library {
namespace {

using testing::copyFixture;
using hp::testing::TempDir;
using testing::writeText;

// Gives a path that differs from the original only in letter case. The lambda takes unsigned char
// because std::toupper is undefined for negative values, which a plain char above 0x7F can be.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(Steam, LibraryFoldersOldAndNewFormsOnceEach) {
  TempDir tmp;
  const std::string steam = tmp.path.string() + "/Steam";
  const std::string lib2 = tmp.path.string() + "/Library2";
  // Entry 1 is the old form, with the path as the value itself; entry 2 is the new form, a block
  // with a "path" key. The two keys before them are not folders. Entry 3 repeats entry 2 in
  // capitals, 4 has no path, and 5 and 6 reach the Steam folder again through a trailing slash and
  // through "/./steamapps/..".
  writeText(steam + "/steamapps/libraryfolders.vdf",
            "\"LibraryFolders\"\n{\n"
            "\t\"TimeNextStatsReport\"\t\"1700000000\"\n"
            "\t\"ContentStatsID\"\t\"-123\"\n"
            "\t\"1\"\t\"D:\\\\Games\\\\SteamLibrary\"\n"
            "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + lib2 + "\"\n\t\t\"label\"\t\t\"\"\n"
            "\t\t\"apps\" { \"620\" \"123\" }\n\t}\n"
            "\t\"3\" { \"path\" \"" + upper(lib2) + "\" }\n"
            "\t\"4\" { \"label\" \"no path here\" }\n"
            "\t\"5\" { \"path\" \"" + steam + "/\" }\n"
            "\t\"6\" { \"path\" \"" + steam + "/./steamapps/..\" }\n"
            "}\n");
  auto folders = steamLibraryFolders(steam);
  ASSERT_TRUE(folders) << folders.error().message();
  // The Steam folder comes first although the file names it only in entries 5 and 6. Nothing here
  // creates Library2, so a listed folder need not exist. The doubled backslashes in the file come
  // back as single ones.
  EXPECT_EQ(*folders, (std::vector<std::string>{steam, "D:\\Games\\SteamLibrary", lib2}));
}

TEST(Steam, LibraryFoldersFileMissingOrBroken) {
  TempDir tmp;
  // With no libraryfolders.vdf the result is the Steam folder alone, not an error.
  auto only = steamLibraryFolders(tmp.path.string());
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, std::vector<std::string>{tmp.path.string()});

  const std::string file = (tmp.path / "steamapps" / "libraryfolders.vdf").string();
  // The outer block is opened but never closed, so parsing fails at the end of the text.
  writeText(file, "\"libraryfolders\" { \"1\" \"x\"");
  auto broken = steamLibraryFolders(tmp.path.string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "read " + file + ": vdf: missing }");
  // A broken folder list fails the whole scan, and its message is passed on unchanged.
  auto scan = scanSteam(tmp.path.string());
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), broken.error().message());
}

// Two library folders: the Steam folder holds one game plus apps that must be skipped (a
// game mid-update, excluded ids, tools, a half-written manifest); the second folder holds
// another copy of the first game and a game whose state flags carry more than bit 4.
TEST(Steam, ScanAcceptsInstalledGamesOnceFromFirstFolder) {
  TempDir tmp;
  const std::string steam = tmp.path.string() + "/Steam";
  const std::string lib2 = tmp.path.string() + "/Library2";
  for (const char* id : {"620", "570", "1493710", "2348590", "1070560", "999"})
    copyFixture(std::string("steam/appmanifest_") + id + ".acf", steam + "/steamapps/appmanifest_" + id + ".acf");
  copyFixture("steam/appmanifest_1245620.acf", lib2 + "/steamapps/appmanifest_1245620.acf");
  // The title differs from the fixture's, so the Title check below shows which copy was kept.
  writeText(lib2 + "/steamapps/appmanifest_620.acf",
            "\"AppState\" { \"appid\" \"620\" \"name\" \"Portal 2 elsewhere\" \"StateFlags\" \"4\" }");
  // The name has the manifest prefix but ends in ".bak"; the scan must pass it over and still
  // succeed.
  writeText(lib2 + "/steamapps/appmanifest_7.acf.bak", "not a manifest");
  // Entry 0 names the Steam folder itself, as the new form does, and must not make its games
  // appear twice.
  writeText(steam + "/steamapps/libraryfolders.vdf",
            "\"libraryfolders\" { \"0\" { \"path\" \"" + steam + "\" } \"1\" { \"path\" \"" + lib2 + "\" } }");

  auto games = scanSteam(steam);
  ASSERT_TRUE(games) << games.error().message();
  ASSERT_EQ(games->size(), 2u);

  // Games follow folder order: the Steam folder's 620 precedes the second folder's 1245620.
  const Found& portal = (*games)[0];
  EXPECT_EQ(portal.Store, "steam");
  EXPECT_EQ(portal.StoreID, "620");
  EXPECT_EQ(portal.Title, "Portal 2");
  EXPECT_EQ(portal.InstallDir, (std::filesystem::path(steam) / "steamapps" / "common" / "Portal 2").string());
  // This size does not fit in 32 bits, so it also guards against narrowing.
  EXPECT_EQ(portal.SizeBytes, 12954710391);
  EXPECT_EQ(portal.LastPlayed, fromUnixSeconds(1702000000));
  EXPECT_EQ(portal.Launch, (Launch{.URI = "steam://rungameid/620", .Via = "Steam"}));
  EXPECT_FALSE(isZero(portal.InstalledAt));
  EXPECT_EQ(portal.Art.size(), 4u);

  const Found& elden = (*games)[1];
  EXPECT_EQ(elden.StoreID, "1245620");
  EXPECT_EQ(elden.Title, "ELDEN RING");
  // The install path is built under the library folder that held the manifest, not under the Steam
  // folder.
  EXPECT_EQ(elden.InstallDir, (std::filesystem::path(lib2) / "steamapps" / "common" / "ELDEN RING").string());
  EXPECT_EQ(elden.SizeBytes, 0);
  EXPECT_TRUE(isZero(elden.LastPlayed));
}

TEST(Steam, ManifestAcceptanceRules) {
  TempDir tmp;
  struct Case {
    std::string body;
    bool accepted;
  };
  // Flags are tested by bit: 6 is 4 + 2 and passes, while 1026 is 1024 + 2 and lacks bit 4. Tools
  // are told by name, yet "Protonaut" must pass although it begins with "Proton". Keys match in
  // either letter case. The v delimiter is needed because a name such as "Proton 9.0 (Beta)"
  // contains the characters that would end a plain raw string.
  const Case cases[] = {
      {R"v("AppState" { "appid" "10" "name" "Game" "StateFlags" "6" })v", true},
      {R"v("AppState" { "appid" "10" "name" "Game" "StateFlags" "1026" })v", false},
      {R"v("AppState" { "appid" "10" "name" "Game" })v", false},
      {R"v("AppState" { "appid" "10" "name" "Game" "StateFlags" "four" })v", false},
      {R"v("AppState" { "appid" "10a" "name" "Game" "StateFlags" "4" })v", false},
      {R"v("AppState" { "appid" "10" "name" "   " "StateFlags" "4" })v", false},
      {R"v("AppState" { "appid" "228980" "name" "Redistributables" "StateFlags" "4" })v", false},
      {R"v("AppState" { "appid" "11" "name" "Proton 9.0 (Beta)" "StateFlags" "4" })v", false},
      {R"v("AppState" { "appid" "11" "name" "Protonaut" "StateFlags" "4" })v", true},
      {R"v("AppState" { "appid" "12" "name" "Steam Linux Runtime 3.0 (sniper)" "StateFlags" "4" })v", false},
      {R"v("AppState" { "appid" "13" "name" "Steamworks Common Redistributables" "StateFlags" "4" })v", false},
      {R"("appstate" { "APPID" "14" "Name" "Case" "stateflags" "4" })", true},
      {R"v("AppState" "leaf")v", false},
  };
  for (const auto& c : cases) {
    // The file name says 1 while the bodies say 10 and more, so acceptance does not depend on the
    // two agreeing.
    const auto file = tmp.path / "appmanifest_1.acf";
    writeText(file, c.body);
    EXPECT_EQ(readSteamManifest(tmp.path.string(), tmp.path.string(), file).has_value(), c.accepted) << c.body;
  }
  EXPECT_FALSE(readSteamManifest(tmp.path.string(), tmp.path.string(), tmp.path / "missing.acf"));
}

TEST(Steam, ArtSourcesInPreferenceOrder) {
  ArtHosts hosts{.steamAssetHost = "assets.test", .steamCdnHost = "cdn.test"};
  const ArtSources art = steamArt("/s", "620", hosts);
  const std::string a = "https://assets.test/store_item_assets/steam/apps/620/";
  const std::string c = "https://cdn.test/steam/apps/620/";
  // Paths with this system's separators after the Steam folder.
  const std::filesystem::path cache = std::filesystem::path("/s") / "appcache" / "librarycache";
  const std::string old = "file:" + (cache / "620_").string();
  // Appending an empty component leaves a trailing separator, giving ".../620/" to put a file name
  // after; the older layout uses "620_" as a file name prefix instead.
  const std::string neu = "file:" + (cache / "620" / "").string();
  // For each image name the asset host precedes the CDN, and local cache files come last. The 2x
  // cover has no local entry.
  EXPECT_EQ(art.at("cover"), (std::vector<std::string>{a + "library_600x900_2x.jpg", c + "library_600x900_2x.jpg",
                                                         a + "library_600x900.jpg", c + "library_600x900.jpg",
                                                         old + "library_600x900.jpg", neu + "library_600x900.jpg"}));
  EXPECT_EQ(art.at("wide"), (std::vector<std::string>{a + "capsule_616x353.jpg", c + "capsule_616x353.jpg",
                                                        a + "header.jpg", c + "header.jpg", old + "header.jpg",
                                                        neu + "header.jpg"}));
  EXPECT_EQ(art.at("hero"), (std::vector<std::string>{a + "library_hero.jpg", c + "library_hero.jpg",
                                                        old + "library_hero.jpg", neu + "library_hero.jpg"}));
  EXPECT_EQ(art.at("logo"),
            (std::vector<std::string>{a + "logo.png", c + "logo.png", old + "logo.png", neu + "logo.png"}));
}

TEST(Steam, UnixField) {
  EXPECT_EQ(unixField("1702000000"), fromUnixSeconds(1702000000));
  // The 23-digit value overflows 64 bits; the last one fits but is still refused as a time. Zero,
  // signs, spaces and trailing letters give the zero time too.
  for (const char* bad : {"", "0", "-5", "12a", " 12", "99999999999999999999999", "9999999999999"})
    EXPECT_TRUE(isZero(unixField(bad))) << bad;
}

}  // namespace
}  // namespace hp::library
