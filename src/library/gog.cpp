// GOG: installers record each game in the registry; GOG Galaxy keeps installs, titles,
// pictures, descriptions and play dates in its SQLite database. Galaxy holds that database
// open and writes to it at any moment, so we only ever read a private copy, and only when the
// file (or its write-ahead log) changed since the last read.

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "library/scan.h"
#include "store/db.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGamesKey = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";

// One cache for the whole process, remembering a single database state: reading a second path
// replaces the first. The mutex guards every field, so callers that arrive during a copy wait and
// can then use its result.
struct GalaxyCache {
  std::mutex mu;  // held for a whole copy and read
  std::string key;
  GalaxyMap map;
  std::uint64_t copies = 0;
};
GalaxyCache& galaxyCache() {
  static GalaxyCache c;
  return c;
}

// An integer column, also when stored as decimal text; nullopt for NULL or anything else.
std::optional<std::int64_t> columnInt(const store::Stmt& st, int i) {
  switch (st.kind(i)) {
    case store::Arg::Kind::Int:
      return st.getInt(i);
    case store::Arg::Kind::Text: {
      const std::string text = st.getText(i);
      const std::string_view t = trim(text);
      std::int64_t v = 0;
      // The number must fill the whole trimmed text: " 42 " gives 42, while "42x" stops early and
      // gives nullopt.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

bool hasColumns(const Context& ctx, store::Conn& c, std::string_view table,
                std::initializer_list<std::string_view> columns) {
  std::set<std::string> names;
  auto r = c.each(ctx, "SELECT name FROM pragma_table_info(?)", {table}, [&](const store::Stmt& st) -> Result<void> {
    names.insert(toLower(st.getText(0)));
    return ok();
  });
  if (!r) return false;
  for (auto col : columns)
    if (!names.contains(toLower(col))) return false;
  return true;
}

// "gog_1207658924" → "1207658924"; empty when the rest isn't a product id.
std::string productOf(std::string_view releaseKey) {
  if (!releaseKey.starts_with("gog_")) return {};
  releaseKey.remove_prefix(4);
  return allDigits(releaseKey) ? std::string(releaseKey) : std::string();
}

// Builds the part of the cache key that changes when the file does: size and modification time, as
// in "4096|1700000000000000000". A missing file is no error: exists becomes false and err stays
// untouched. Other failures fill err, which the caller must check before it trusts exists.
std::string fileKeyPart(const fs::path& p, bool& exists, Error& err) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    exists = false;
    if (ec && ec != std::errc::no_such_file_or_directory) err = Error(fmt::format("stat {}: {}", p.string(), ec.message()));
    return {};
  }
  exists = true;
  const auto size = fs::file_size(p, ec);
  if (ec) {
    err = Error(fmt::format("stat {}: {}", p.string(), ec.message()));
    return {};
  }
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) {
    err = Error(fmt::format("stat {}: {}", p.string(), ec.message()));
    return {};
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                      .count();
  return fmt::format("{}|{}", size, ns);
}

// Reads exactly n leading digits and ignores what follows, so the callers check the separators.
// out may hold a partial number after a failure.
bool parseDigits(std::string_view s, size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 2000 and 2024 are leap years, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table; parseDate checks that first.
int daysIn(int y, int m) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : d[m - 1];
}

struct Parsed {
  std::int64_t seconds = 0;  // Unix seconds in UTC, before the zone offset
  std::int64_t nanos = 0;
};

// "YYYY-MM-DD" at s; advances s.
bool parseDate(std::string_view& s, Parsed& out) {
  int y = 0, m = 0, d = 0;
  // The length test comes before s[4] and s[7] are read, and || stops at the first failure, so a
  // short text is never indexed past its end.
  if (!parseDigits(s, 4, y) || s.size() < 10 || s[4] != '-' || !parseDigits(s.substr(5), 2, m) || s[7] != '-' ||
      !parseDigits(s.substr(8), 2, d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return false;
  // Sets the seconds rather than adding to them, so the date has to be parsed before the clock:
  // "1970-01-02" gives 86400, and parseClock adds the time of day to that.
  out.seconds = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
  s.remove_prefix(10);
  return true;
}

// "hh:mm:ss" with an optional fraction; advances s.
bool parseClock(std::string_view& s, Parsed& out) {
  int h = 0, mi = 0, se = 0;
  if (s.size() < 8 || !parseDigits(s, 2, h) || s[2] != ':' || !parseDigits(s.substr(3), 2, mi) || s[5] != ':' ||
      !parseDigits(s.substr(6), 2, se))
    return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  out.seconds += h * 3600 + mi * 60 + se;
  s.remove_prefix(8);
  // A dot or comma counts as a fraction only with a digit behind it. Otherwise it stays in s, and
  // the callers reject the text because of the leftover.
  if (!s.empty() && (s[0] == '.' || s[0] == ',') && s.size() > 1 && s[1] >= '0' && s[1] <= '9') {
    s.remove_prefix(1);
    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000
    // nanoseconds. After nine digits the scale is 0, so further digits are consumed but add
    // nothing.
    std::int64_t scale = 100000000;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      out.nanos += (s[0] - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  return true;
}

// The offset is subtracted because local time runs ahead of UTC for positive zones: 12:00 at
// +02:00 is 10:00 UTC. The range is checked before the conversion, which could overflow on far
// dates; those give the default TimePoint.
TimePoint toTime(const Parsed& p, std::int64_t offsetSeconds) {
  const std::int64_t secs = p.seconds - offsetSeconds;
  if (secs < -kMaxUnixSeconds || secs > kMaxUnixSeconds) return {};
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(p.seconds - offsetSeconds) +
                                                                  std::chrono::nanoseconds(p.nanos)));
}

// RFC 3339 date and time with a zone.
std::optional<TimePoint> parseRFC3339(std::string_view s) {
  Parsed p;
  if (!parseDate(s, p) || s.empty() || s[0] != 'T') return std::nullopt;
  s.remove_prefix(1);
  if (!parseClock(s, p)) return std::nullopt;
  if (s == "Z") return toTime(p, 0);
  int oh = 0, om = 0;
  // After the clock only "Z" or a six-character offset such as "-05:30" is accepted. The size test
  // comes first, so the fixed positions exist. That example gives -(5 * 3600 + 30 * 60) = -19800
  // seconds.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !parseDigits(s.substr(1), 2, oh) || s[3] != ':' ||
      !parseDigits(s.substr(4), 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  const std::int64_t off = (oh * 3600 + om * 60) * (s[0] == '-' ? -1 : 1);
  return toTime(p, off);
}

// A date and time without zone, separated by `sep`, read as UTC.
std::optional<TimePoint> parseNaive(std::string_view s, char sep) {
  Parsed p;
  if (!parseDate(s, p) || s.empty() || s[0] != sep) return std::nullopt;
  s.remove_prefix(1);
  if (!parseClock(s, p) || !s.empty()) return std::nullopt;
  return toTime(p, 0);
}

}  // namespace

// Tries the formats in turn: Unix seconds, RFC 3339, a zoneless date and time with a space or a
// "T", then a bare date as midnight UTC. Each parser must consume the whole text, so a partial
// match falls through to the next. Unreadable text, and a number of 0, give the default TimePoint.
TimePoint parseLooseTime(std::string_view text) {
  const std::string t(trim(text));
  if (allDigits(t)) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Beyond what a clock of nanoseconds can hold is no real date either.
    if (ec == std::errc() && v > 0 && v <= kMaxUnixSeconds) return fromUnixSeconds(v);
    return {};
  }
  if (auto r = parseRFC3339(t)) return *r;
  if (auto r = parseNaive(t, ' ')) return *r;
  if (auto r = parseNaive(t, 'T')) return *r;
  std::string_view rest = t;
  Parsed p;
  if (parseDate(rest, p) && rest.empty()) return toTime(p, 0);
  return {};
}

// Merges one JSON piece into g. Rows come in no fixed order, so for titles, summaries and images
// the result must not depend on which arrives first: a plain piece replaces the "original" one,
// and an original only fills a gap. Text that is no JSON object is ignored, so one bad row doesn't
// spoil the others.
void applyGalaxyPiece(gogGalaxy& g, std::string_view pieceType, std::string_view pieceJSON) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(pieceJSON.begin(), pieceJSON.end());
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!v.is_object()) return;
  const bool original = pieceType.starts_with("original");
  std::string type = toLower(pieceType);
  // "originalTitle" becomes "originaltitle" and then "title", so both variants share the branches
  // below; the flag above remembers which one it was.
  if (type.starts_with("original")) type.erase(0, 8);

  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    // A missing key and a value that isn't a string both read as empty, which the branches treat
    // as nothing to merge.
    return it != o.end() && it->is_string() ? std::string(trim(it->get<std::string>())) : std::string();
  };

  if (type == "title") {
    const std::string t = str(v, "title");
    if (!t.empty() && (!original || g.Title.empty())) g.Title = t;
  } else if (type == "summary") {
    const std::string t = str(v, "summary");
    if (!t.empty() && (!original || g.Meta.Description.empty())) g.Meta.Description = t;
  } else if (type == "images") {
    auto add = [&](const std::string& kind, std::string url) {
      // httpGet accepts https only, so plain http addresses are rewritten and other schemes
      // dropped.
      if (url.starts_with("http://")) url = "https://" + url.substr(7);
      else if (!url.starts_with("https://")) return;
      auto& list = g.Art[kind];
      // The list runs from most to least preferred: originals go to the back, plain pieces to the
      // front, whichever row comes first.
      if (original) list.push_back(std::move(url));
      else list.insert(list.begin(), std::move(url));
    };
    const std::string cover = str(v, "verticalCover");
    const std::string background = str(v, "background");
    if (!cover.empty()) add("cover", cover);
    if (!background.empty()) {
      add("hero", background);
      add("wide", background);
    }
  } else if (type == "meta") {
    const nlohmann::json* m = &v;
    // The fields may sit in a nested "meta" object or directly at the top level.
    if (auto it = v.find("meta"); it != v.end() && it->is_object()) m = &*it;
    std::vector<std::string> genres;
    if (auto it = m->find("genres"); it != m->end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string() && !e.get<std::string>().empty()) genres.push_back(e.get<std::string>());
    std::string released;
    if (auto it = m->find("releaseDate"); it != m->end() && it->is_number()) {
      const double secs = it->get<double>();
      // The bounds are tested while the value is still a double, because converting one too large
      // for time_t is undefined. Only the year is kept: 1431993600 gives "2015".
      if (secs > 0 && secs < 253402300800.0) {  // up to year 9999
        const std::time_t tt = static_cast<std::time_t>(secs);
        std::tm tm{};
        if (gmtime_r(&tt, &tm)) released = fmt::format("{:04}", tm.tm_year + 1900);
      }
    }
    auto first = [&](const char* key) -> std::string {
      auto it = m->find(key);
      if (it == m->end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return {};
      return (*it)[0].get<std::string>();
    };
    const std::string developer = first("developers");
    const std::string publisher = first("publishers");
    if (g.Meta.Developer.empty()) g.Meta.Developer = developer;
    if (g.Meta.Publisher.empty()) g.Meta.Publisher = publisher;
    if (g.Meta.Released.empty()) g.Meta.Released = released;
    if (g.Meta.Genres.empty()) g.Meta.Genres = std::move(genres);
  }
}

Result<void> copyFile(const fs::path& src, const fs::path& dst) {
  std::FILE* in = openFile(src, "rb");
  if (!in) return fail(errnoError(fmt::format("open {}", src.string()), errno));
  std::FILE* out = openFile(dst, "wb");  // created 0666 less the umask
  if (!out) {
    // fclose may change errno, so the cause is saved before the other file is closed.
    const int err = errno;
    std::fclose(in);
    return fail(errnoError(fmt::format("create {}", dst.string()), err));
  }
  char buf[1 << 16];
  Result<void> result = ok();
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
      result = fail(errnoError(fmt::format("write {}", dst.string()), errno));
      break;
    }
    // A short read means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(in)) result = fail(errnoError(fmt::format("read {}", src.string()), errno));
      break;
    }
  }
  std::fclose(in);
  // Buffered bytes may reach the disk only at fclose, so a full disk can first show here. An
  // earlier error is kept, as it names the first cause.
  if (std::fclose(out) != 0 && result) result = fail(errnoError(fmt::format("close {}", dst.string()), errno));
  return result;
}

// Must be called with the cache's mutex held, since it changes the copies counter; it can't lock
// the mutex itself, because readGalaxy already has. db is declared after tmp and so is destroyed
// first, closing the copy before its folder's object goes.
Result<GalaxyMap> readGalaxyCopy(const Context& ctx, const std::string& dbPath) {
  HP_TRY(TempDir tmp, TempDir::Make("hearthplay-galaxy-"));
  const fs::path copy = tmp.path() / "galaxy.db";
  if (auto r = copyFile(dbPath, copy); !r) return fail(r.error().wrap("copy GOG Galaxy database"));
  // Recent changes may still be only in the write-ahead log. SQLite looks for it under the
  // database's name plus "-wal", so the copy has to be called galaxy.db-wal.
  const fs::path wal = dbPath + "-wal";
  std::error_code ec;
  if (fs::exists(wal, ec)) {
    if (auto r = copyFile(wal, copy.string() + "-wal"); !r) return fail(r.error().wrap("copy GOG Galaxy database"));
  }
  ++galaxyCache().copies;

  auto db = store::Database::Open(copy, std::chrono::seconds(1));
  if (!db) return fail(db.error().wrap("open GOG Galaxy database"));

  GalaxyMap out;
  auto read = db->with(ctx, [&](store::Conn& c) -> Result<void> {
    if (hasColumns(ctx, c, "InstalledBaseProducts", {"productId", "installationPath"})) {
      auto r = c.each(ctx, "SELECT productId, installationPath FROM InstalledBaseProducts", {},
                      [&](const store::Stmt& st) -> Result<void> {
                        const auto id = columnInt(st, 0);
                        if (!id) return ok();
                        // The number is turned back into decimal text so that installs and the
                        // product ids cut from release keys meet in the same map entry.
                        gogGalaxy& g = out[std::to_string(*id)];
                        g.Installed = true;
                        g.Path = st.getText(1);
                        return ok();
                      });
      if (!r) return fail(r.error().wrap("read GOG Galaxy installs"));
    }
    if (ctx.done()) return fail(ctx.err());

    if (hasColumns(ctx, c, "GamePieces", {"releaseKey", "gamePieceTypeId", "value"}) &&
        hasColumns(ctx, c, "GamePieceTypes", {"id", "type"})) {
      // In LIKE a bare underscore matches any character, hence the escape. LIKE also ignores ASCII
      // case, so productOf checks the prefix again.
      auto r = c.each(ctx,
                      "SELECT gp.releaseKey, gpt.type, gp.value FROM GamePieces gp "
                      "JOIN GamePieceTypes gpt ON gp.gamePieceTypeId = gpt.id "
                      "WHERE gp.releaseKey LIKE 'gog\\_%' ESCAPE '\\' AND gpt.type IN ('originalTitle', 'title', "
                      "'originalImages', 'images', 'originalSummary', 'summary', 'originalMeta', 'meta')",
                      {}, [&](const store::Stmt& st) -> Result<void> {
                        const std::string id = productOf(st.getText(0));
                        // This also creates entries for games that have details but no install;
                        // their Installed flag stays unset, and scanGOG relies on that.
                        if (!id.empty()) applyGalaxyPiece(out[id], st.getText(1), st.getText(2));
                        return ok();
                      });
      if (!r) return fail(r.error().wrap("read GOG Galaxy details"));
    }
    if (ctx.done()) return fail(ctx.err());

    // Play dates are a nicety: a table that cannot be read leaves them out.
    if (hasColumns(ctx, c, "LastPlayedDates", {"gameReleaseKey", "lastPlayedDate"})) {
      (void)c.each(ctx,
                   "SELECT gameReleaseKey, lastPlayedDate FROM LastPlayedDates "
                   "WHERE gameReleaseKey LIKE 'gog\\_%' ESCAPE '\\'",
                   {}, [&](const store::Stmt& st) -> Result<void> {
                     if (st.isNull(1)) return ok();
                     // Uses find so that a play date alone adds no game. A release key that isn't
                     // a product id becomes an empty string, which is never a key of the map.
                     auto it = out.find(productOf(st.getText(0)));
                     if (it != out.end()) it->second.LastPlayed = parseLooseTime(st.getText(1));
                     return ok();
                   });
    }
    return ok();
  });
  if (!read) return fail(read.error());
  return out;
}

Result<GalaxyMap> readGalaxy(const Context& ctx, const std::string& dbPath) {
  bool exists = false;
  Error err;
  const std::string db = fileKeyPart(dbPath, exists, err);
  if (!err.message().empty()) return fail(err);
  // No database simply means no Galaxy data, so this is an empty success rather than an error.
  if (!exists) return GalaxyMap{};
  // The key is taken before the copy. If Galaxy writes meanwhile, the next call sees a different
  // key and reads again; a key taken afterwards could mark an old copy as current.
  std::string key = dbPath + "|" + db;
  bool walExists = false;
  const std::string wal = fileKeyPart(dbPath + "-wal", walExists, err);
  if (!err.message().empty()) return fail(err);
  if (walExists) key += "|" + wal;

  GalaxyCache& cache = galaxyCache();
  std::lock_guard lock(cache.mu);
  if (!cache.key.empty() && cache.key == key) return cache.map;
  // A failed read returns here and leaves key and map as they were, so the next call with this key
  // tries again.
  HP_TRY(GalaxyMap m, readGalaxyCopy(ctx, dbPath));
  cache.key = std::move(key);
  cache.map = m;
  return m;
}

std::uint64_t galaxyCopyCount() {
  GalaxyCache& cache = galaxyCache();
  std::lock_guard lock(cache.mu);
  return cache.copies;
}

// A missing games key gives an empty list, and a subkey that can't be read is skipped. Absent
// values read as empty text.
std::vector<gogRegEntry> gogRegistryGames(const platform::RegistryView& reg) {
  using platform::RegistryRoot;
  std::vector<gogRegEntry> out;
  auto names = reg.subkeys(RegistryRoot::LocalMachine, kGamesKey);
  if (!names) return out;
  for (const auto& name : *names) {
    const std::string key = std::string(kGamesKey) + "\\" + name;
    if (!reg.readable(RegistryRoot::LocalMachine, key)) continue;
    auto value = [&](std::string_view v) {
      return std::string(trim(reg.text(RegistryRoot::LocalMachine, key, v).value_or("")));
    };
    // The values are assigned by position, so their order must match the fields of gogRegEntry.
    gogRegEntry e{value("gameID"), value("gameName"), value("path"),     value("exe"),
                  value("workingDir"), value("launchParam"), value("dependsOn")};
    if (e.ID.empty()) e.ID = name;
    out.push_back(std::move(e));
  }
  return out;
}

// Merges the two sources by product id: registry entries first, then installs only Galaxy knows,
// and finally Galaxy's details on top of both. A database error matters only when no game was
// found at all, so a registry list survives an unreadable database.
Result<std::vector<Found>> scanGOG(const Context& ctx, const std::vector<gogRegEntry>& reg, const std::string& galaxyDB,
                                   const std::string& galaxyExe) {
  GalaxyMap galaxy;
  std::optional<Error> dbErr;
  if (!galaxyDB.empty()) {
    if (auto r = readGalaxy(ctx, galaxyDB)) galaxy = std::move(*r);
    else dbErr = r.error();
  }

  std::vector<Found> games;
  // Holds indexes rather than pointers, because the vector moves its elements as it grows.
  std::map<std::string, size_t> byID;
  for (const auto& e : reg) {
    // Leaves out entries without a numeric id or a name, and those that depend on another product.
    if (!allDigits(e.ID) || e.Name.empty() || !e.DependsOn.empty()) continue;
    auto [it, isNew] = byID.try_emplace(e.ID, games.size());
    if (isNew) {
      Found f;
      f.Store = "gog";
      f.StoreID = e.ID;
      f.Title = trim(e.Name);
      f.InstallDir = e.Path;
      games.push_back(std::move(f));
    }
    // With a repeated id, the first entry gives title and folder, while the last one with an Exe
    // gives the launch.
    Found& f = games[it->second];
    if (!e.Exe.empty()) {
      Launch l;
      l.Exe = e.Exe;
      l.WorkDir = e.WorkDir;
      l.Via = "the game itself";
      if (!e.Params.empty()) {
        std::string_view p = e.Params;
        size_t i = 0;
        while (i < p.size()) {
          while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
          size_t j = i;
          while (j < p.size() && !std::isspace(static_cast<unsigned char>(p[j]))) ++j;
          // Runs of whitespace produce no empty arguments: " -w  -h " gives "-w" and "-h".
          if (j > i) l.Args.emplace_back(p.substr(i, j - i));
          i = j;
        }
      }
      f.Launch = std::move(l);
    }
  }
  for (const auto& [id, g] : galaxy) {
    if (!g.Installed || g.Title.empty() || byID.contains(id)) continue;
    byID.emplace(id, games.size());
    Found f;
    f.Store = "gog";
    f.StoreID = id;
    f.Title = g.Title;
    f.InstallDir = g.Path;
    games.push_back(std::move(f));
  }

  // The program's folder, whichever separator the path uses.
  const size_t cut = galaxyExe.find_last_of("/\\");
  // When the only separator is the first character, it is kept: "/galaxy" gives "/", not an empty
  // folder.
  const std::string exeDir = cut == std::string::npos ? std::string() : galaxyExe.substr(0, cut == 0 ? 1 : cut);
  for (Found& f : games) {
    if (auto it = galaxy.find(f.StoreID); it != galaxy.end()) {
      const gogGalaxy& g = it->second;
      // Galaxy's title wins over the registry's, but its path only fills in for a missing one.
      if (!g.Title.empty()) f.Title = g.Title;
      if (f.InstallDir.empty()) f.InstallDir = g.Path;
      f.LastPlayed = g.LastPlayed;
      f.Art = g.Art;
      f.Meta = g.Meta;
    }
    // A known Galaxy program replaces the direct launch set from the registry. Without it, that
    // launch stays, and a game known only to Galaxy has none.
    if (!galaxyExe.empty()) {
      Launch l;
      l.Exe = galaxyExe;
      l.Args = {"/command=runGame", "/gameId=" + f.StoreID};
      if (!f.InstallDir.empty()) l.Args.push_back("/path=" + f.InstallDir);
      l.WorkDir = exeDir;
      l.Via = "GOG Galaxy";
      f.Launch = std::move(l);
    }
    std::error_code ec;
    // The error_code overload keeps an unreachable folder from throwing; such a game merely gets
    // no install date.
    if (!f.InstallDir.empty() && fs::exists(f.InstallDir, ec)) f.InstalledAt = modTime(f.InstallDir);
  }
  if (games.empty() && dbErr) return fail(*dbErr);
  return games;
}

}  // namespace hp::library
