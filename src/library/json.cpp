// The library's records as JSON, and the catalog row conversions.

#include "core/json.h"
#include "library/scan.h"
#include "store/store.h"

namespace hp::library {

using nlohmann::json;

namespace {
// Store files may hold text that isn't UTF-8; JSON must not (nlohmann refuses to write it).
json texts(const std::vector<std::string>& v) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json j = json::array();
  for (const auto& s : v) j.push_back(validUTF8(s));
  return j;
}
}  // namespace

// Empty members are left out, and launchFromJSON reads an absent member as empty, so a launch
// survives the trip through a catalog row. "via" is written even when empty.
json toJSON(const Launch& l) {
  json j = json::object();
  if (!l.URI.empty()) j["uri"] = validUTF8(l.URI);
  if (!l.Exe.empty()) j["exe"] = validUTF8(l.Exe);
  if (!l.Args.empty()) j["args"] = texts(l.Args);
  if (!l.WorkDir.empty()) j["workDir"] = validUTF8(l.WorkDir);
  j["via"] = validUTF8(l.Via);
  return j;
}

json toJSON(const Meta& m) {
  json j = json::object();
  if (!m.Description.empty()) j["description"] = validUTF8(m.Description);
  if (!m.Developer.empty()) j["developer"] = validUTF8(m.Developer);
  if (!m.Publisher.empty()) j["publisher"] = validUTF8(m.Publisher);
  if (!m.Released.empty()) j["released"] = validUTF8(m.Released);
  if (!m.Genres.empty()) j["genres"] = texts(m.Genres);
  return j;
}

json toJSON(const storedMeta& m) {
  // The art lists are added beside the descriptive members, not nested around them;
  // storedMetaFromJSON expects this same flat layout.
  json j = toJSON(m.Meta);
  if (!m.OnlineArt.empty()) {
    json art = json::object();
    for (const auto& [kind, urls] : m.OnlineArt) art[validUTF8(kind)] = texts(urls);
    j["onlineArt"] = art;
  }
  return j;
}

// The install directory, the launch command and the art kinds stay out of this form; of the
// launch, only the "via" text is passed on.
json toJSON(const Game& g) {
  return json{{"id", g.ID},
              {"store", validUTF8(g.Store)},
              {"storeId", validUTF8(g.StoreID)},
              {"title", validUTF8(g.Title)},
              {"sizeBytes", g.SizeBytes},
              {"hidden", g.Hidden},
              {"addedAt", formatJSONTime(g.AddedAt)},
              {"lastPlayed", formatJSONTime(g.LastPlayed)},
              {"launchVia", validUTF8(g.LaunchVia)},
              {"meta", toJSON(g.Meta)}};
}

json toJSON(const StoreResult& r) {
  json j{{"present", r.Present}, {"games", r.Games}};
  if (!r.Error.empty()) j["error"] = validUTF8(r.Error);
  return j;
}

namespace {
json storesJSON(const std::map<std::string, StoreResult>& stores) {
  json j = json::object();
  for (const auto& [name, r] : stores) j[name] = toJSON(r);
  return j;
}

// Turns the library's exceptions into an empty result. Empty text isn't valid JSON, so it ends up
// there as well.
std::optional<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A member of the wrong type fails the whole record, as a strict reader would.
bool getText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Absent and null are treated alike: success, with the output left as it was, which is empty for
  // a newly made record.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getTexts(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    // Entries before the bad one have already been appended, so after a failure the caller must
    // discard the list.
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}
}  // namespace

json toJSON(const ScanSummary& s) { return json{{"added", s.Added}, {"total", s.Total}, {"stores", storesJSON(s.Stores)}}; }

json toJSON(const Status& s) {
  return json{{"scanning", s.Scanning},       {"lastScan", formatJSONTime(s.LastScan)},
              {"stores", storesJSON(s.Stores)}, {"counts", s.Counts},
              {"total", s.Total},             {"hidden", s.Hidden},
              {"artPending", s.ArtPending},   {"metaPending", s.MetaPending}};
}

Result<Launch> launchFromJSON(std::string_view text) {
  auto j = parse(text);
  if (!j || !j->is_object()) return fail("launch: not a JSON object");
  Launch l;
  // Evaluation stops at the first mismatch, and the partly filled launch is dropped with the
  // error. Unknown members are ignored.
  if (!getText(*j, "uri", l.URI) || !getText(*j, "exe", l.Exe) || !getTexts(*j, "args", l.Args) ||
      !getText(*j, "workDir", l.WorkDir) || !getText(*j, "via", l.Via))
    return fail("launch: a member has the wrong type");
  return l;
}

Result<storedMeta> storedMetaFromJSON(std::string_view text) {
  auto j = parse(text);
  if (!j || !j->is_object()) return fail("meta: not a JSON object");
  storedMeta m;
  if (!getText(*j, "description", m.Meta.Description) || !getText(*j, "developer", m.Meta.Developer) ||
      !getText(*j, "publisher", m.Meta.Publisher) || !getText(*j, "released", m.Meta.Released) ||
      !getTexts(*j, "genres", m.Meta.Genres))
    return fail("meta: a member has the wrong type");
  if (auto it = j->find("onlineArt"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return fail("meta: a member has the wrong type");
    for (const auto& [kind, list] : it->items()) {
      std::vector<std::string> urls;
      // Wrapping the list in a one-member object lets getTexts apply its usual rules. A kind whose
      // value is null is therefore kept with no URLs, while a plain string fails the record.
      if (!getTexts(json{{"l", list}}, "l", urls)) return fail("meta: a member has the wrong type");
      m.OnlineArt[kind] = std::move(urls);
    }
  }
  return m;
}

// Unreadable JSON in a column costs only the fields it feeds: the game is still returned, with its
// launch, metadata or art left empty.
Game fromRow(const store::Game& row) {
  Game g;
  g.ID = row.ID;
  g.Store = row.Store;
  g.StoreID = row.StoreID;
  g.Title = row.Title;
  g.SizeBytes = row.SizeBytes;
  g.Hidden = row.Hidden;
  g.InstallDir = row.InstallDir;
  g.AddedAt = fromUnixSeconds(row.AddedAt);
  // A stored 0 means no known play time, so the field keeps its zero instant instead of turning
  // into 1970.
  if (row.LastPlayed > 0) g.LastPlayed = fromUnixSeconds(row.LastPlayed);
  if (auto l = launchFromJSON(row.Launch)) {
    g.Launch = std::move(*l);
    g.LaunchVia = g.Launch.Via;
  }
  // Only the descriptive part is moved over; the online art lists are not carried into the game.
  if (auto m = storedMetaFromJSON(row.Meta)) g.Meta = std::move(m->Meta);
  if (auto art = parse(row.Art); art && art->is_object()) {
    // Walking the known kinds fixes the order of the result and skips any other member of the
    // column.
    for (auto kind : kArtKinds)
      if (art->contains(std::string(kind))) g.Art.emplace_back(kind);
  }
  // Falls back to SeenAt while ArtAt is 0: with ArtAt 0 and SeenAt 1700 the version is 1700, and
  // once ArtAt is 1800 it is 1800.
  g.ArtVersion = row.ArtAt != 0 ? row.ArtAt : row.SeenAt;
  return g;
}

// Fills only what a scan knows. The id, the hidden flag, Art, ArtAt and SeenAt keep the row's
// defaults, so a caller updating an existing row must not take them from here.
store::Game toRow(const Found& f, TimePoint now) {
  store::Game row;
  row.Store = f.Store;
  row.StoreID = f.StoreID;
  row.Title = f.Title;
  row.InstallDir = f.InstallDir;
  row.SizeBytes = f.SizeBytes;
  row.Launch = toJSON(f.Launch).dump();
  // The empty second member leaves "onlineArt" out of the text, so a row made from a scan carries
  // no online art.
  row.Meta = toJSON(storedMeta{f.Meta, {}}).dump();
  json art = json::object();
  for (const auto& [kind, sources] : f.Art) art[validUTF8(kind)] = texts(sources);
  // The sources found by the scan go to ArtSources; the Art column that fromRow reads is a
  // separate one.
  row.ArtSources = art.dump();
  // An install time that is unknown or not earlier than now is replaced by now. With now at 1000,
  // 900 is kept and 1100 becomes 1000.
  const TimePoint added = !isZero(f.InstalledAt) && f.InstalledAt < now ? f.InstalledAt : now;
  row.AddedAt = unixSeconds(added);
  // Writes the zero instant as 0, the value fromRow maps back to it.
  row.LastPlayed = isZero(f.LastPlayed) ? 0 : unixSeconds(f.LastPlayed);
  return row;
}

}  // namespace hp::library
