// Steam: libraryfolders.vdf names the library folders; each holds one appmanifest_<id>.acf
// per installed app.

#include <charconv>
#include <set>

#include "library/scan.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

bool isExcluded(std::string_view appID) {
  for (auto id : kExcludedSteamApps)
    if (id == appID) return true;
  return false;
}

// Runtimes and tools Steam installs like games.
bool isTool(std::string_view name) {
  // The trailing space in "Proton " matters: "Proton 9.0 (Beta)" is a tool, while a game called
  // "Protonaut" stays in.
  return name.starts_with("Proton ") || name.starts_with("Steam Linux Runtime") ||
         name.starts_with("Steamworks Common");
}

// The whole text must be one number, or the result is 0: "12a", "" and a value too large for 64
// bits all give 0. Callers therefore cannot tell a bad number from a real zero.
std::int64_t parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// A missing key and a key that holds an object both come back as an empty string, so callers test
// for empty and need no null check.
std::string leaf(const vdfNode* n) { return n && !n->IsObject ? n->Value : std::string(); }

// The identity of a folder: its cleaned path without regard to case.
std::string folderKey(const std::string& dir) {
  // Works on the text alone and never touches the disk, so symlinks stay unresolved.
  // "/a/Steam/./steamapps/.." becomes "/a/Steam/", and the loop below then drops the slash; its
  // size check keeps a bare "/" from turning empty.
  std::string clean = fs::path(dir).lexically_normal().string();
  while (clean.size() > 1 && (clean.back() == '/' || clean.back() == '\\')) clean.pop_back();
  return toLower(clean);
}

}  // namespace

TimePoint unixField(std::string_view text) {
  // parseInt would accept a minus sign, so anything but digits is turned away first.
  if (!allDigits(text)) return {};
  const std::int64_t v = parseInt(text);
  // Digits that overflow arrive here as 0 and leave with the zero time, like a plain "0".
  if (v <= 0 || v > kMaxUnixSeconds) return {};
  return fromUnixSeconds(v);
}

// Builds the candidates for each kind of picture, best first. It only joins strings, so a listed
// file or URL need not exist.
ArtSources steamArt(const std::string& steamDir, std::string_view appID, const ArtHosts& hosts) {
  const std::string id(appID);
  const fs::path cache = fs::path(steamDir) / "appcache" / "librarycache";
  auto asset = [&](std::string_view file) {
    return fmt::format("https://{}/store_item_assets/steam/apps/{}/{}", hosts.steamAssetHost, id, file);
  };
  auto cdn = [&](std::string_view file) { return fmt::format("https://{}/steam/apps/{}/{}", hosts.steamCdnHost, id, file); };
  // The two cache layouts differ in one separator: 620_header.jpg lies flat in the cache,
  // 620/header.jpg sits in a folder per app.
  auto older = [&](std::string_view file) { return "file:" + (cache / (id + "_" + std::string(file))).string(); };
  auto newer = [&](std::string_view file) { return "file:" + (cache / id / std::string(file)).string(); };
  ArtSources art;
  // The double-size cover is tried on both hosts before the normal size; the cache entries name
  // only the normal size.
  art["cover"] = {asset("library_600x900_2x.jpg"), cdn("library_600x900_2x.jpg"), asset("library_600x900.jpg"),
                  cdn("library_600x900.jpg"), older("library_600x900.jpg"), newer("library_600x900.jpg")};
  art["wide"] = {asset("capsule_616x353.jpg"), cdn("capsule_616x353.jpg"), asset("header.jpg"),
                 cdn("header.jpg"), older("header.jpg"), newer("header.jpg")};
  art["hero"] = {asset("library_hero.jpg"), cdn("library_hero.jpg"), older("library_hero.jpg"),
                 newer("library_hero.jpg")};
  art["logo"] = {asset("logo.png"), cdn("logo.png"), older("logo.png"), newer("logo.png")};
  return art;
}

// Art is looked up under steamDir, which holds the cache, while the install path is built from
// libraryDir, the folder the manifest came from.
std::optional<Found> readSteamManifest(const std::string& steamDir, const std::string& libraryDir,
                                       const fs::path& manifest, const ArtHosts& hosts) {
  auto text = readFile(manifest);
  if (!text) return std::nullopt;
  auto root = parseVDF(*text);
  if (!root) return std::nullopt;
  const vdfNode* app = root->Get({"AppState"});
  if (!app) return std::nullopt;
  const std::string appID = leaf(app->Get({"appid"}));
  const std::string name(trim(leaf(app->Get({"name"}))));
  // The ID ends up in the launch URI, the art URLs and the cache paths, so only digits pass. The
  // name was trimmed above, which makes a blank one count as empty.
  if (!allDigits(appID) || name.empty() || isExcluded(appID) || isTool(name)) return std::nullopt;
  // Bit 4: fully installed. 1026 (update required, update running) is a game mid-update.
  if ((parseInt(leaf(app->Get({"StateFlags"}))) & 4) == 0) return std::nullopt;

  Found f;
  f.Store = "steam";
  f.StoreID = appID;
  f.Title = name;
  f.Launch.URI = "steam://rungameid/" + appID;
  f.Launch.Via = "Steam";
  f.Art = steamArt(steamDir, appID, hosts);
  // Without this check a missing installdir would yield the shared "common" folder as the game's
  // own.
  if (const std::string dir = leaf(app->Get({"installdir"})); !dir.empty())
    f.InstallDir = (fs::path(libraryDir) / "steamapps" / "common" / dir).string();
  f.SizeBytes = parseInt(leaf(app->Get({"SizeOnDisk"})));
  f.LastPlayed = unixField(leaf(app->Get({"LastPlayed"})));
  f.InstalledAt = modTime(manifest);
  return f;
}

// The Steam folder goes in first, so it leads the result and wins over any later spelling of
// itself. A missing libraryfolders.vdf is no error and leaves just that folder.
Result<std::vector<std::string>> steamLibraryFolders(const std::string& steamDir) {
  std::vector<std::string> folders{steamDir};
  const fs::path file = fs::path(steamDir) / "steamapps" / "libraryfolders.vdf";
  std::error_code ec;
  // For a file that isn't there, exists returns false and leaves ec clear; ec is set when the
  // check itself failed, which the last branch reports.
  if (fs::exists(file, ec)) {
    HP_TRY(std::string text, readFile(file));
    auto root = parseVDF(text);
    if (!root) return fail(root.error().wrap(fmt::format("read {}", file.string())));
    if (const vdfNode* list = root->Get({"libraryfolders"}); list && list->IsObject) {
      // Order[i] is the key of Children[i], so both are read with the same index.
      for (size_t i = 0; i < list->Order.size(); ++i) {
        const vdfNode& entry = list->Children[i];
        if (entry.IsObject) {
          if (std::string p = leaf(entry.Get({"path"})); !p.empty()) folders.push_back(std::move(p));
        } else if (allDigits(list->Order[i]) && !entry.Value.empty()) {
          // The digit test on the key keeps out other plain values of the list, such as
          // "TimeNextStatsReport".
          folders.push_back(entry.Value);  // the older form: "1" "D:\\Games"
        }
      }
    }
  } else if (ec) {
    return failf("read {}: {}", file.string(), ec.message());
  }
  // Keys serve only for comparison; the result keeps the order and the first spelling of each
  // folder.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& f : folders)
    if (seen.insert(folderKey(f)).second) unique.push_back(std::move(f));
  return unique;
}

Result<std::vector<Found>> scanSteam(const std::string& steamDir, const ArtHosts& hosts) {
  HP_TRY(auto folders, steamLibraryFolders(steamDir));
  std::vector<Found> games;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    const fs::path apps = fs::path(folder) / "steamapps";
    auto names = listMatching(apps, "appmanifest_", ".acf");
    // A folder that can't be listed costs only its own games, unlike a broken folder list, which
    // ends the scan above.
    if (!names) continue;
    for (const auto& name : *names) {
      auto f = readSteamManifest(steamDir, folder, apps / name, hosts);
      // An ID is marked as seen only once its manifest was accepted, so a half-updated copy in one
      // folder doesn't hide an installed copy in a later one.
      if (f && seen.insert(f->StoreID).second) games.push_back(std::move(*f));
    }
  }
  return games;
}

}  // namespace hp::library
