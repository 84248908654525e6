#pragma once
// The game library: which games are installed through Steam, the Epic Games Launcher and
// GOG Galaxy, kept as the catalog table and handed to the web API and the stream manager.
//
// Scanners only read the store clients' own files; nothing here talks to a store's servers
// (pictures and descriptions are fetched later by the enrichment task).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "library/fetch.h"

namespace hp::store {
class Store;
struct Game;
}  // namespace hp::store

namespace hp::library {

inline const Error ErrNotFound = Error::fixed("game not found");
// Wrapped by every failure that retrying cannot fix (no such page, not a picture): the caller
// moves on instead of trying again later.
inline const Error ErrNotAvailable = Error::fixed("not available");
inline const Error ErrBadName = Error::fixed("give the collection a name of up to 40 letters");

// Turns the store's "not found" into ErrNotFound; every other error stays as it is.
Error notFound(const Error& err);

// Art kinds, in the order every list of kinds is walked.
inline constexpr std::string_view kArtKinds[] = {"cover", "wide", "hero", "logo"};
bool isArtKind(std::string_view kind);

// The zero instant: unknown or never. Written to JSON as "0001-01-01T00:00:00Z".
inline bool isZero(TimePoint t) { return t == TimePoint{}; }

struct Launch {
  std::string URI;      // a link for the shell (store protocol links)
  std::string Exe;      // a program to run when there is no URI
  std::vector<std::string> Args;
  std::string WorkDir;
  std::string Via;      // what starts the game, in words for the user

  bool operator==(const Launch&) const = default;
};

struct Meta {
  std::string Description;
  std::string Developer;
  std::string Publisher;
  std::string Released;  // free text: a year or a store's date text
  std::vector<std::string> Genres;

  bool operator==(const Meta&) const = default;
};

// Art kind → ordered candidate sources ("https://" addresses and "file:" paths, best first).
using ArtSources = std::map<std::string, std::vector<std::string>>;

// The form kept in the catalog row's meta column.
struct storedMeta {
  library::Meta Meta;
  ArtSources OnlineArt;  // https picture addresses learned from the stores' APIs
};

struct Game {
  std::int64_t ID = 0;
  std::string Store;
  std::string StoreID;
  std::string Title;
  std::int64_t SizeBytes = 0;
  bool Hidden = false;
  TimePoint AddedAt{};
  TimePoint LastPlayed{};
  library::Launch Launch;  // not sent to browsers
  std::string InstallDir;  // not sent
  std::string LaunchVia;
  library::Meta Meta;
  std::vector<std::string> Art;  // kinds with a picture, in art-kind order; not sent
  std::int64_t ArtVersion = 0;   // changes whenever the pictures change; not sent
};

// One installed game as a scanner reports it.
struct Found {
  std::string Store;
  std::string StoreID;
  std::string Title;
  std::string InstallDir;
  std::int64_t SizeBytes = 0;
  TimePoint InstalledAt{};
  TimePoint LastPlayed{};
  library::Launch Launch;
  ArtSources Art;
  library::Meta Meta;
};

struct StoreResult {
  bool Present = false;
  int Games = 0;
  std::string Error;  // what stopped the store's scan; empty when it finished

  bool operator==(const StoreResult&) const = default;
};

struct ScanSummary {
  int Added = 0;
  int Total = 0;
  std::map<std::string, StoreResult> Stores;
};

// A named, ordered group of games; the ids ascending, empty when none.
struct Collection {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<std::int64_t> GameIDs;
  bool operator==(const Collection&) const = default;
};

// Trimmed of white space; 1 to 40 characters (code points), else ErrBadName.
Result<std::string> cleanCollectionName(std::string_view name);

struct Status {
  bool Scanning = false;
  TimePoint LastScan{};
  std::map<std::string, StoreResult> Stores;
  std::map<std::string, std::int64_t> Counts;  // exactly "steam", "gog", "epic"
  std::int64_t Total = 0;
  std::int64_t Hidden = 0;
  std::int64_t ArtPending = 0;
  std::int64_t MetaPending = 0;
};

// One GOG game as its installer recorded it in the Windows registry.
struct gogRegEntry {
  std::string ID, Name, Path, Exe, WorkDir, Params, DependsOn;
  bool operator==(const gogRegEntry&) const = default;
};

// Where the store clients keep their files; an empty string means not found.
struct Locations {
  std::string SteamDir;
  std::string EpicData;
  std::string GOGGalaxyDB;
  std::string GOGGalaxyExe;
  std::vector<gogRegEntry> GOGRegistry;
};
using LocationsFunc = std::function<Locations()>;

Locations FindLocations();

// The picture hosts the scanners write into art sources. Only the paths below the hosts
// are fixed by the stores; the host names move now and then, so they are kept here.
struct ArtHosts {
  std::string steamAssetHost = "shared.akamai.steamstatic.com";  // /store_item_assets/steam/apps/<id>/<file>
  std::string steamCdnHost = "cdn.akamai.steamstatic.com";       // /steam/apps/<id>/<file>
  std::string epicStoreDomain = "epicgames.com";                 // images there take a resize query
};

// Sort key of a title: trimmed, lower-cased, without one leading "the " or "a ".
std::string SortTitle(std::string_view title);

// JSON, keys exactly as the web API sends them.
nlohmann::json toJSON(const Launch& l);
nlohmann::json toJSON(const Meta& m);
nlohmann::json toJSON(const storedMeta& m);
nlohmann::json toJSON(const Game& g);  // without the fields that are never sent
nlohmann::json toJSON(const StoreResult& r);
nlohmann::json toJSON(const ScanSummary& s);
nlohmann::json toJSON(const Status& s);
nlohmann::json toJSON(const Collection& c);
// The stored launch and meta columns; undecodable text gives an error.
Result<Launch> launchFromJSON(std::string_view text);
Result<storedMeta> storedMetaFromJSON(std::string_view text);

// Catalog rows ↔ records.
Game fromRow(const store::Game& row);
store::Game toRow(const Found& f, TimePoint now);

// Scans the three stores without touching the catalog; store name → result.
struct ScanOutput {
  std::vector<Found> games;
  std::map<std::string, StoreResult> stores;
};
ScanOutput Scan(const Context& ctx, const std::string& steamDir, const std::string& epicData,
                const std::string& galaxyDB, const std::string& galaxyExe, const std::vector<gogRegEntry>& gogRegistry,
                const ArtHosts& hosts = {});

// An admin's own title and pictures for one game, laid over what the scan found.
inline const Error ErrTitleTooLong = Error::fixed("titles can be up to 100 letters");
inline const Error ErrBadImage = Error::fixed("that isn't a usable image");

struct OverrideInfo {
  std::string BaseTitle;         // as scanned
  std::string Title;             // the admin's; empty when there is none
  std::vector<std::string> Art;  // kinds with an uploaded picture, in art-kind order
  bool operator==(const OverrideInfo&) const = default;
};
nlohmann::json toJSON(const OverrideInfo& o);

// Art kind → file name in the game's art folder, plus "v": the version of the pictures.
using OverrideArt = std::map<std::string, std::string>;

class Service {
 public:
  // Overrides. Unknown games (hidden and uninstalled ones count) and kinds give ErrNotFound.
  Result<OverrideInfo> Override(const Context& ctx, std::int64_t id);
  // Trimmed; empty removes the title override; over 100 characters gives ErrTitleTooLong.
  Result<void> SetTitle(const Context& ctx, std::int64_t id, std::string_view title);
  // An uploaded picture (JPEG, PNG or WebP, up to 10 MB and 60 megapixels) fitted to the kind's
  // box; every refusal wraps ErrBadImage.
  Result<void> SetArt(const Context& ctx, std::int64_t id, std::string_view kind, std::string_view bytes);
  // Back to the scanned picture of that kind.
  Result<void> ResetArt(const Context& ctx, std::int64_t id, std::string_view kind);

 private:
  // One store transaction: `change`, then a new picture version, greater than any before.
  using OverrideChange = std::function<void(std::string& title, OverrideArt& art)>;
  Result<void> updateOverride(const Context& ctx, std::int64_t id, const OverrideChange& change);

 public:
  // An empty userAgent becomes "hearthplay"; no locations provider means FindLocations.
  static std::unique_ptr<Service> New(store::Store& st, const std::filesystem::path& dataDir, Logger log,
                                      std::string userAgent, LocationsFunc locations = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Rescans at once and then every rescanEvery until ctx ends; blocks the calling thread.
  void Run(const Context& ctx);
  // One full scan and catalog update. A second caller waits for a running scan, then scans again.
  Result<ScanSummary> Rescan(const Context& ctx);

  // `allowed`: absent means every game; present (even empty) limits the view to games in at
  // least one of those collections.
  Result<std::vector<library::Game>> Games(const Context& ctx, bool includeHidden,
                                  const std::optional<std::vector<std::int64_t>>& allowed);
  Result<library::Game> Game(const Context& ctx, std::int64_t id, bool includeHidden,
                        const std::optional<std::vector<std::int64_t>>& allowed);
  Result<void> SetHidden(const Context& ctx, std::int64_t id, bool hidden);
  // The file to serve for one art kind of one game; always inside the art folder.
  Result<std::filesystem::path> ArtFile(const Context& ctx, std::int64_t id, std::string_view kind, bool includeHidden,
                                        const std::optional<std::vector<std::int64_t>>& allowed);
  Result<library::Status> Status(const Context& ctx);
  // Moves whenever anything Games and Game answer may have changed: scans, pictures and
  // descriptions, hiding, overrides, collections (the store's catalog version). What is built
  // from Games may be kept while it stays where it was before Games was asked.
  std::uint64_t CatalogVersion() const;

  // Collections, in their order (position, then id). Unknown collections and games give
  // ErrNotFound; a reorder list that doesn't name every collection exactly once gives the
  // store's ErrBadOrder and changes nothing.
  Result<std::vector<Collection>> Collections(const Context& ctx);
  Result<Collection> CreateCollection(const Context& ctx, std::string_view name);
  Result<void> RenameCollection(const Context& ctx, std::int64_t id, std::string_view name);
  Result<void> DeleteCollection(const Context& ctx, std::int64_t id);
  Result<void> ReorderCollections(const Context& ctx, std::span<const std::int64_t> ids);
  Result<void> AddToCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID);
  Result<void> RemoveFromCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID);

  const std::filesystem::path& artDir() const { return artDir_; }
  const std::string& userAgent() const { return userAgent_; }

  // One art pass and one metadata pass of the enrichment task, which Run keeps going.
  struct EnrichStep {
    bool didWork = false;
    bool backOff = false;  // a store or the network had trouble: wait before the next try
  };
  EnrichStep enrichOnce(const Context& ctx);

  // Test seams: the clock, the picture hosts, the rescan period, the stores' API addresses,
  // the enrichment's pauses and the roots trusted for https (instead of the system's).
  void setClock(NowFunc now) { now_ = std::move(now); }
  void setArtHosts(ArtHosts h) { hosts_ = std::move(h); }
  void setRescanEvery(std::chrono::milliseconds d) { rescanEvery_ = d; }
  void setStoreAPIs(std::string steam, std::string gog) {
    steamAPI_ = std::move(steam);
    gogAPI_ = std::move(gog);
  }
  void setEnrichPauses(std::chrono::milliseconds steamDelay, std::chrono::milliseconds gogDelay,
                       std::chrono::milliseconds retryAfter, std::chrono::milliseconds idleWait) {
    steamDelay_ = steamDelay;
    gogDelay_ = gogDelay;
    retryAfter_ = retryAfter;
    idleWait_ = idleWait;
  }
  void setTrustedRoots(std::string pem) { rootsPEM_ = std::move(pem); }

  // Waits for a wake signal (the enrichment task's side); false when ctx ended first.
  bool waitWake(const Context& ctx);

 private:
  Service(store::Store& st, std::filesystem::path dataDir, Logger log, std::string userAgent, LocationsFunc locations);
  Result<bool> visible(const Context& ctx, const store::Game& row, bool includeHidden,
                       const std::optional<std::vector<std::int64_t>>& allowed);
  Result<void> applyOverrides(const Context& ctx, std::vector<library::Game>& games);
  std::filesystem::path overrideArtFile(const Context& ctx, std::int64_t id, std::string_view kind);
  void wake();
  // Waits for a wake signal or `limit`; false when ctx ended.
  bool waitWakeFor(const Context& ctx, std::optional<std::chrono::milliseconds> limit);
  void enrichLoop(const Context& ctx);
  HttpOptions httpOptions() const;

  store::Store& store_;
  LocationsFunc locations_;
  std::filesystem::path artDir_;
  Logger log_;
  std::string userAgent_;
  NowFunc now_ = systemClock();
  ArtHosts hosts_;
  std::string steamAPI_ = "https://store.steampowered.com";
  std::string gogAPI_ = "https://api.gog.com";
  std::chrono::milliseconds steamDelay_{1600};
  std::chrono::milliseconds gogDelay_{500};
  std::chrono::milliseconds rescanEvery_{std::chrono::minutes(5)};
  std::chrono::milliseconds retryAfter_{std::chrono::minutes(10)};
  std::chrono::milliseconds idleWait_{std::chrono::hours(1)};
  std::chrono::seconds httpTimeout_{20};
  std::string rootsPEM_;

  std::mutex scanMu_;  // one scan at a time
  std::mutex mu_;      // scanning_, lastScan_, stores_
  bool scanning_ = false;
  TimePoint lastScan_{};
  std::map<std::string, StoreResult> stores_;

  std::mutex wakeMu_;  // the wake queue: room for one pending signal
  std::condition_variable wakeCv_;
  bool wakePending_ = false;
};

}  // namespace hp::library
