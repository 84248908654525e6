// The library service: scanning, the catalog update, and the read side the web API uses.

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "library/scan.h"
#include "store/store.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

// An empty path, a missing one and one that can't be examined all give false; the error_code
// overload reports a filesystem error through ec instead of throwing.
bool isDirectory(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}
bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// Sorts (key, index) pairs rather than the games, so SortTitle runs once per game instead of twice
// per comparison. The sort is stable: games with equal keys keep the order in which their stores
// were scanned.
void sortByTitle(std::vector<Found>& games) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(games.size());
  for (size_t i = 0; i < games.size(); ++i) keys.emplace_back(SortTitle(games[i].Title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Found> sorted;
  sorted.reserve(games.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(games[i]));
  games = std::move(sorted);
}

}  // namespace

bool isArtKind(std::string_view kind) {
  return std::find(std::begin(kArtKinds), std::end(kArtKinds), kind) != std::end(kArtKinds);
}

// Turns the store's "no row" into the library's own ErrNotFound. Other errors pass through
// unchanged, so a database failure isn't mistaken for a missing game.
Error notFound(const Error& err) {
  if (is(err, store::ErrNoRow)) return ErrNotFound;
  return err;
}

// Trims before looking for an article, so "  THE  " becomes "the", which has no space after it and
// stays whole. One article at most is dropped: "The A Team" gives "a team", not "team".
std::string SortTitle(std::string_view title) {
  std::string s = toLower(trim(title));
  if (s.starts_with("the ")) return s.substr(4);
  if (s.starts_with("a ")) return s.substr(2);
  return s;
}

// Each of the three stores gets an entry in out.stores: a default one when nothing of it is on
// disk, otherwise Present with either a game count or an error text. A store that fails doesn't
// stop the others, and Rescan relies on an empty Error to tell which lists are complete.
ScanOutput Scan(const Context& ctx, const std::string& steamDir, const std::string& epicData,
                const std::string& galaxyDB, const std::string& galaxyExe, const std::vector<gogRegEntry>& gogRegistry,
                const ArtHosts& hosts) {
  ScanOutput out;
  auto record = [&](const char* store, Result<std::vector<Found>> r) {
    StoreResult sr;
    sr.Present = true;
    if (r) {
      sr.Games = static_cast<int>(r->size());
      out.games.insert(out.games.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    } else {
      sr.Error = r.error().message();
    }
    out.stores[store] = sr;
  };

  if (isDirectory(steamDir)) record("steam", scanSteam(steamDir, hosts));
  else out.stores["steam"] = {};
  if (isDirectory(epicData)) record("epic", scanEpic(epicData, hosts));
  else out.stores["epic"] = {};
  // GOG has three independent sources, and one is enough to scan it. A path that doesn't exist is
  // passed on as an empty string.
  const bool haveDB = exists(galaxyDB), haveExe = exists(galaxyExe);
  if (haveDB || haveExe || !gogRegistry.empty())
    record("gog", scanGOG(ctx, gogRegistry, haveDB ? galaxyDB : "", haveExe ? galaxyExe : ""));
  else out.stores["gog"] = {};

  sortByTitle(out.games);
  return out;
}

// An empty locations function falls back to FindLocations, and an empty user agent to
// "hearthplay".
Service::Service(store::Store& st, fs::path dataDir, Logger log, std::string userAgent, LocationsFunc locations)
    : store_(st),
      locations_(locations ? std::move(locations) : LocationsFunc(&FindLocations)),
      artDir_(std::move(dataDir) / "art"),
      log_(std::move(log)),
      userAgent_(userAgent.empty() ? "hearthplay" : std::move(userAgent)) {}

Service::~Service() = default;

std::unique_ptr<Service> Service::New(store::Store& st, const fs::path& dataDir, Logger log, std::string userAgent,
                                      LocationsFunc locations) {
  return std::unique_ptr<Service>(new Service(st, dataDir, std::move(log), std::move(userAgent), std::move(locations)));
}

// The flag is set under wakeMu_ so that a waiter can't miss it between testing its condition and
// going to sleep. It also keeps the signal for a waiter that arrives later.
void Service::wake() {
  {
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;  // a signal already queued absorbs this one
  }
  wakeCv_.notify_one();
}

bool Service::waitWake(const Context& ctx) { return waitWakeFor(ctx, std::nullopt); }

// False means that the context has ended. True means a signal or, with a limit, that the time ran
// out: the caller can't tell these two apart.
bool Service::waitWakeFor(const Context& ctx, std::optional<std::chrono::milliseconds> limit) {
  // The hook comes before the lock: on a context that has already ended it runs at once.
  CancelHook hook(ctx, [this] {
    // Taking the lock before notifying keeps the end of the context from falling between the
    // waiter's test of ready and its sleep, where the notification would be lost.
    std::lock_guard l(wakeMu_);
    wakeCv_.notify_all();
  });
  std::unique_lock lock(wakeMu_);
  auto ready = [&] { return wakePending_ || ctx.done(); };
  if (limit)
    wakeCv_.wait_for(lock, *limit, ready);
  else
    wakeCv_.wait(lock, ready);
  // An ended context wins over a queued signal, and the signal stays queued because the flag isn't
  // cleared on this path.
  if (ctx.done()) return false;
  wakePending_ = false;
  return true;
}

// scanMu_ is held from start to end, so concurrent calls queue up and each does a full scan. mu_
// is taken only for short updates of the shared state, which lets Status answer while a scan is
// running.
Result<ScanSummary> Service::Rescan(const Context& ctx) {
  std::lock_guard scanLock(scanMu_);
  {
    std::lock_guard lock(mu_);
    scanning_ = true;
  }
  // Clears the flag on each way out, the failed sync included. It is declared after scanLock and
  // so destroyed first: scanning_ goes false while scanMu_ is still held and can't undo the true
  // set by the next scan.
  struct ClearScanning {
    Service* s;
    ~ClearScanning() {
      std::lock_guard lock(s->mu_);
      s->scanning_ = false;
    }
  } clear{this};

  const Locations loc = locations_();
  ScanOutput scan = Scan(ctx, loc.SteamDir, loc.EpicData, loc.GOGGalaxyDB, loc.GOGGalaxyExe, loc.GOGRegistry, hosts_);

  // One instant, taken after the disk scan, serves the rows, the sync and lastScan_, so they agree
  // with each other.
  const TimePoint now = now_();
  std::vector<store::Game> rows;
  rows.reserve(scan.games.size());
  for (const auto& f : scan.games) rows.push_back(toRow(f, now));

  // The stores whose scan gave no error, those not present included. Games missing from a settled
  // store's list become uninstalled; a store that failed is left out, so its games stay as they
  // were. With a broken Steam list, settled is {"epic", "gog"}.
  std::vector<std::string> settled;
  for (const auto& [name, r] : scan.stores) {
    if (r.Error.empty()) {
      settled.push_back(name);
    } else {
      log_.warn("couldn't read a store's games", {{"store", name}, {"err", r.Error}});
    }
  }
  std::sort(settled.begin(), settled.end());

  auto added = store_.SyncGames(ctx, rows, settled, unixSeconds(now));
  // A failed sync returns before lastScan_ and stores_ change, so Status goes on showing the last
  // completed scan, and no wake is sent.
  if (!added) return fail(added.error());

  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = isZero(lastScan_);
    lastScan_ = now;
    stores_ = scan.stores;
  }
  // Periodic rescans that find nothing new stay out of the log. A scan counts as the first until
  // one has synced successfully.
  if (first || *added > 0)
    log_.info("library scanned", {{"games", static_cast<std::int64_t>(scan.games.size())}, {"new", *added}});
  // Sent after each successful sync, even when no game was added.
  wake();
  return ScanSummary{static_cast<int>(*added), static_cast<int>(scan.games.size()), std::move(scan.stores)};
}

void Service::Run(const Context& ctx) {
  // The enrichment task lives exactly as long as the rescan loop: it ends with the context.
  std::thread enrich([this, ctx] { enrichLoop(ctx); });
  // Joins on each way out of Run, the early return below included; destroying a std::thread that
  // is still joinable would end the process.
  struct Joiner {
    std::thread& t;
    ~Joiner() { t.join(); }
  } joiner{enrich};
  using Clock = Context::Clock;
  // Example with a period of 20 ms and a first scan that takes 50 ms: next goes from 0 to 20, then
  // past the missed ticks to 40 and 60, and the loop sleeps for 10 ms. The catch-up loop needs a
  // positive period to end.
  auto next = Clock::now();
  while (!ctx.done()) {
    // An error that comes with the end of the context is part of stopping and isn't logged.
    if (auto r = Rescan(ctx); !r && !ctx.done()) log_.warn("library scan failed", {{"err", r.error()}});
    // Like a ticker: the period runs from the previous start, and missed ticks are dropped.
    const auto now = Clock::now();
    next += rescanEvery_;
    while (next <= now) next += rescanEvery_;
    if (!ctx.sleep(next - now)) return;
  }
}

// An absent allowed list means no restriction, while an empty one allows nothing. An uninstalled
// game stays invisible even with includeHidden. The database is asked only once the cheaper tests
// have passed.
Result<bool> Service::visible(const Context& ctx, const store::Game& row, bool includeHidden,
                              const std::optional<std::vector<std::int64_t>>& allowed) {
  if (!row.Installed) return false;
  if (row.Hidden && !includeHidden) return false;
  if (allowed) {
    if (allowed->empty()) return false;
    return store_.GameInCollections(ctx, row.ID, *allowed);
  }
  return true;
}

Result<void> Service::applyOverrides(const Context& ctx, std::vector<library::Game>& games) {
  if (games.empty()) return ok();
  std::map<std::int64_t, store::Override> all;
  // A single game needs one lookup; a longer list loads all the overrides in one query instead of
  // asking once per game.
  if (games.size() == 1) {
    HP_TRY(store::Override o, store_.OverrideFor(ctx, games[0].ID));
    all.emplace(games[0].ID, std::move(o));
  } else {
    HP_TRY(all, store_.Overrides(ctx));
  }
  for (auto& g : games) {
    auto it = all.find(g.ID);
    if (it == all.end()) continue;
    const store::Override& o = it->second;
    if (!o.Title.empty()) g.Title = o.Title;
    bool anyPicture = false;
    for (auto kind : kArtKinds) {
      // The loop goes over the known kinds, not over the override's own keys, so the extra key "v"
      // never ends up in the art list.
      if (!o.Art.contains(std::string(kind))) continue;
      anyPicture = true;
      if (std::find(g.Art.begin(), g.Art.end(), kind) == g.Art.end()) g.Art.emplace_back(kind);
    }
    // Keep the art-kind order after adding kinds only the override has.
    std::vector<std::string> ordered;
    for (auto kind : kArtKinds)
      if (std::find(g.Art.begin(), g.Art.end(), kind) != g.Art.end()) ordered.emplace_back(kind);
    g.Art = std::move(ordered);
    // "v" replaces ArtVersion only when the override has a picture. allDigits rules out a sign or
    // trailing text, which from_chars alone would let through, and a number too large for 64 bits
    // fails in ec and leaves the version as it was.
    if (auto v = o.Art.find("v"); anyPicture && v != o.Art.end() && allDigits(v->second)) {
      std::int64_t stamp = 0;
      auto [p, ec] = std::from_chars(v->second.data(), v->second.data() + v->second.size(), stamp);
      if (ec == std::errc() && stamp > 0) g.ArtVersion = stamp;
    }
  }
  return ok();
}

// An empty path means "no override to serve", whatever the reason: an unknown kind, a database
// error, a name that isn't a plain file name or a file that is gone. ArtFile then falls back to
// the scanned picture.
fs::path Service::overrideArtFile(const Context& ctx, std::int64_t id, std::string_view kind) {
  if (!isArtKind(kind)) return {};
  auto o = store_.OverrideFor(ctx, id);
  if (!o) return {};
  auto it = o->Art.find(std::string(kind));
  if (it == o->Art.end() || !plainFileName(it->second)) return {};
  fs::path p = artDir_ / std::to_string(id) / it->second;
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

Result<std::vector<library::Game>> Service::Games(const Context& ctx, bool includeHidden,
                                                  const std::optional<std::vector<std::int64_t>>& allowed) {
  HP_TRY(auto rows, store_.ListGames(ctx, includeHidden, allowed));
  std::vector<library::Game> games;
  games.reserve(rows.size());
  for (const auto& r : rows) games.push_back(fromRow(r));
  // Overrides come before the sort, so a renamed game is placed by its new title.
  HP_CHECK(applyOverrides(ctx, games));
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(games.size());
  for (size_t i = 0; i < games.size(); ++i) keys.emplace_back(SortTitle(games[i].Title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<library::Game> sorted;
  sorted.reserve(games.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(games[i]));
  return sorted;
}

std::uint64_t Service::CatalogVersion() const { return store_.CatalogVersion(); }

Result<library::Game> Service::Game(const Context& ctx, std::int64_t id, bool includeHidden,
                                    const std::optional<std::vector<std::int64_t>>& allowed) {
  auto row = store_.GameByID(ctx, id);
  if (!row) return fail(notFound(row.error()));
  HP_TRY(bool show, visible(ctx, *row, includeHidden, allowed));
  // A game the caller may not see gives the same error as one that doesn't exist.
  if (!show) return fail(ErrNotFound);
  std::vector<library::Game> one{fromRow(*row)};
  HP_CHECK(applyOverrides(ctx, one));
  return std::move(one[0]);
}

Result<void> Service::SetHidden(const Context& ctx, std::int64_t id, bool hidden) {
  if (auto r = store_.SetGameHidden(ctx, id, hidden); !r) return fail(notFound(r.error()));
  return ok();
}

// The visibility test comes before any path is built. An override picture is tried first, then the
// name stored in the row's Art JSON; unreadable JSON, a value that isn't a string and a missing
// file all end in ErrNotFound.
Result<fs::path> Service::ArtFile(const Context& ctx, std::int64_t id, std::string_view kind, bool includeHidden,
                                  const std::optional<std::vector<std::int64_t>>& allowed) {
  if (!isArtKind(kind)) return fail(ErrNotFound);
  auto row = store_.GameByID(ctx, id);
  if (!row) return fail(notFound(row.error()));
  HP_TRY(bool show, visible(ctx, *row, includeHidden, allowed));
  if (!show) return fail(ErrNotFound);
  if (fs::path p = overrideArtFile(ctx, id, kind); !p.empty()) return p;

  nlohmann::json art;
  try {
    art = nlohmann::json::parse(row->Art);
  } catch (const nlohmann::json::exception&) {
    return fail(ErrNotFound);
  }
  auto it = art.is_object() ? art.find(std::string(kind)) : art.end();
  if (it == art.end() || !it->is_string()) return fail(ErrNotFound);
  const std::string name = it->get<std::string>();
  if (!plainFileName(name)) return fail(ErrNotFound);
  fs::path p = artDir_ / std::to_string(id) / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return fail(ErrNotFound);
  return p;
}

Result<library::Status> Service::Status(const Context& ctx) {
  // The database is queried before mu_ is taken, so a slow query doesn't hold up a scan that needs
  // the lock.
  HP_TRY(store::GameCounts counts, store_.CountGames(ctx));
  library::Status s;
  {
    std::lock_guard lock(mu_);
    s.Scanning = scanning_;
    s.LastScan = lastScan_;
    s.Stores = stores_;
  }
  // These three stores get a count even when they have no games; Total below adds up what the
  // database reports, whatever the store.
  for (const char* name : {"steam", "gog", "epic"}) {
    auto it = counts.ByStore.find(name);
    s.Counts[name] = it == counts.ByStore.end() ? 0 : it->second;
  }
  for (const auto& [name, n] : counts.ByStore) s.Total += n;
  s.Hidden = counts.Hidden;
  s.ArtPending = counts.ArtPending;
  s.MetaPending = counts.MetaPending;
  return s;
}

}  // namespace hp::library
