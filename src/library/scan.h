#pragma once
// The store scanners and the readers of the store clients' files. Private to the library;
// tests and fuzz targets include it directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "library/library.h"
#include "platform/gamestores.h"

namespace hp::library {

// Appends one code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void appendUTF8(std::string& out, char32_t c);

// ---- text helpers ----

// Lower-cases ASCII and the common Latin, Greek and Cyrillic capitals in UTF-8 text.
std::string toLower(std::string_view s);
// Invalid UTF-8 bytes replaced by U+FFFD, so JSON can carry any text a store file held.
std::string validUTF8(std::string_view s);
bool allDigits(std::string_view s);  // non-empty and only 0-9
// Characters (code points) of UTF-8 text: every byte that doesn't continue a sequence starts one.
std::size_t codePoints(std::string_view s);
// A name that can't step out of the folder it is joined to.
bool plainFileName(std::string_view name);
// A Go-style quoted string ("%q"): double quotes, with escapes for quotes, backslashes,
// control bytes and invalid UTF-8.
std::string quoteString(std::string_view s);
// The modification time of a file; the zero instant when it can't be read.
TimePoint modTime(const std::filesystem::path& p);
// The names of the regular entries of `dir` that start with `prefix` and end with `suffix`,
// sorted. A missing folder gives an empty list; any other listing failure an error.
Result<std::vector<std::string>> listMatching(const std::filesystem::path& dir, std::string_view prefix,
                                              std::string_view suffix);
Result<std::string> readFile(const std::filesystem::path& p);

// The clock counts nanoseconds in 64 bits: instants past this (the year 2255) can't be held
// and count as unknown.
inline constexpr std::int64_t kMaxUnixSeconds = 9'000'000'000LL;

// ---- VDF (Steam's text key-value format) ----

struct vdfNode {
  std::string Value;                // a leaf's text; empty for an object
  bool IsObject = false;
  std::vector<std::string> Order;   // lower-cased keys in order of first appearance
  std::vector<vdfNode> Children;    // Children[i] is the node of Order[i]

  // Follows lower-cased keys from this node; nullptr when a step meets a missing node or a leaf.
  const vdfNode* Get(std::initializer_list<std::string_view> keys) const;
};

Result<vdfNode> parseVDF(std::string_view text);

// ---- Steam ----

inline constexpr std::string_view kExcludedSteamApps[] = {"228980", "250820", "1070560",
                                                         "1391110", "1628350", "1493710"};

Result<std::vector<Found>> scanSteam(const std::string& steamDir, const ArtHosts& hosts = {});
std::optional<Found> readSteamManifest(const std::string& steamDir, const std::string& libraryDir,
                                       const std::filesystem::path& manifest, const ArtHosts& hosts = {});
ArtSources steamArt(const std::string& steamDir, std::string_view appID, const ArtHosts& hosts = {});
// The library folders named by libraryfolders.vdf, the Steam folder first, each once.
Result<std::vector<std::string>> steamLibraryFolders(const std::string& steamDir);
// A positive decimal number of Unix seconds; anything else is the zero instant.
TimePoint unixField(std::string_view text);

// ---- Epic ----

struct epicImage {
  std::string type, url;
};
struct epicCatalogItem {
  std::string id, title, description, developer;
  std::vector<epicImage> keyImages;
  std::vector<std::string> categories;  // the "path" of each category
};
struct epicManifest {
  std::string DisplayName, AppName, MainGameAppName, CatalogNamespace, CatalogItemId, InstallLocation,
      LaunchExecutable;
  std::int64_t InstallSize = 0;
  bool bIsIncompleteInstall = false;
  std::vector<std::string> AppCategories;
};

Result<std::vector<Found>> scanEpic(const std::string& dataDir, const ArtHosts& hosts = {});
// Member names matched without regard to case, like the launcher's own reader.
Result<epicManifest> decodeEpicManifest(std::string_view text);
std::map<std::string, epicCatalogItem> readEpicCatalog(const std::filesystem::path& path);
std::map<std::string, epicCatalogItem> decodeEpicCatalog(std::string_view fileBytes);
ArtSources epicArt(const epicCatalogItem& item, const ArtHosts& hosts = {});
// URL path-segment escaping.
std::string escapePathSegment(std::string_view s);
// Standard Base64 with padding; line breaks are ignored. nullopt when the text isn't Base64.
std::optional<std::string> decodeBase64(std::string_view s);

// ---- GOG ----

struct gogGalaxy {
  std::string Title;
  std::string Path;
  bool Installed = false;
  TimePoint LastPlayed{};
  ArtSources Art;
  library::Meta Meta;
};
using GalaxyMap = std::map<std::string, gogGalaxy>;

std::vector<gogRegEntry> gogRegistryGames(const platform::RegistryView& reg);
Result<std::vector<Found>> scanGOG(const Context& ctx, const std::vector<gogRegEntry>& reg,
                                   const std::string& galaxyDB, const std::string& galaxyExe);
Result<GalaxyMap> readGalaxy(const Context& ctx, const std::string& dbPath);
Result<GalaxyMap> readGalaxyCopy(const Context& ctx, const std::string& dbPath);
void applyGalaxyPiece(gogGalaxy& g, std::string_view pieceType, std::string_view pieceJSON);
TimePoint parseLooseTime(std::string_view text);
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// How many times readGalaxyCopy has run in this process (the cache's effect, for tests).
std::uint64_t galaxyCopyCount();

// ---- locations ----

using EnvFunc = std::function<std::string(std::string_view)>;
using ExistsFunc = std::function<bool(const std::string&)>;
// Applies the search (registry conventions where there is a registry, then the system's own
// candidates) and the HEARTHPLAY_* overrides.
Locations findLocationsWith(const platform::GameStoreSearch& search, const EnvFunc& env, const ExistsFunc& exists);

}  // namespace hp::library
