// The Epic Games Launcher: one JSON install manifest per game under Manifests, and a catalog
// cache (Base64 of a JSON list, or the plain JSON in some launcher versions) with titles,
// descriptions and key images.

#include <set>

#include <nlohmann/json.hpp>

#include "library/scan.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

using Ord = nlohmann::ordered_json;

// The launcher's files are read the way its own tools read them: member names without regard
// to case, the last of repeated members wins, null leaves a field as it was, and a member of
// the wrong type makes the whole document unusable.
using FieldSetter = std::function<bool(const Ord&)>;

// Members are visited in document order, which ordered_json keeps, so {"appname": "b", "AppName":
// "a"} runs the same setter twice and leaves "a". The names in fields must be lower case, because
// only the document's key is folded before the comparison. Unlisted members are ignored. After a
// failing setter the rest still run, so targets may be partly filled when this returns false.
bool decodeObject(const Ord& v, const std::vector<std::pair<std::string, FieldSetter>>& fields) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool good = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string key = lower(it.key());
    for (const auto& [name, set] : fields) {
      if (name == key) {
        if (!set(it.value())) good = false;
        break;
      }
    }
  }
  return good;
}

// The setter keeps a reference to out, so it must not outlive that variable.
FieldSetter text(std::string& out) {
  return [&out](const Ord& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

// The parser gives non-negative whole numbers the unsigned kind and negative ones the signed kind,
// so both are handled. 9223372036854775807 is accepted, one more is refused because it does not
// fit, and 1.5 is neither kind and fails.
FieldSetter integer(std::int64_t& out) {
  return [&out](const Ord& v) {
    if (v.is_null()) return true;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return true;
    }
    return false;
  };
}

FieldSetter boolean(bool& out) {
  return [&out](const Ord& v) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
}

// Builds the new list aside and then replaces out, so a repeated member overwrites the earlier
// list instead of adding to it. Unlike in the other setters, null empties the field. An element
// that one refuses makes the result false, but the remaining elements are still read.
template <typename T>
FieldSetter list(std::vector<T>& out, std::function<bool(const Ord&, T&)> one) {
  return [&out, one](const Ord& v) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<T> items;
    bool good = true;
    for (const auto& e : v) {
      T item{};
      if (!one(e, item)) good = false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return good;
  };
}

bool oneString(const Ord& v, std::string& out) { return text(out)(v); }

std::optional<Ord> parseOrdered(std::string_view s) {
  try {
    return Ord::parse(s.begin(), s.end());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Apart from line breaks, a character outside the alphabet or a length that is not a multiple of
// four gives nullopt. decodeEpicCatalog depends on this to recognise plain JSON, since '[' and '{'
// are not in the alphabet. Empty input gives an empty string, not nullopt.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only as the third or fourth character of the last group. Elsewhere '=' goes
      // on to base64Value and is refused, as in "a===" or the first group of "aGk=aGk=".
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each pad character takes one byte off the end. For
    // "aGk=" the values are 26, 6, 36 and 0, so n is 0x686900, and with one pad the bytes 0x68 and
    // 0x69 come out: "hi".
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr std::string_view keep = "-_.~$&+=:@";
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F print as two hex digits; é in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A document that is just null passes as an empty manifest, which scanEpic then drops because it
// has no names.
Result<epicManifest> decodeEpicManifest(std::string_view text_) {
  auto doc = parseOrdered(text_);
  if (!doc) return fail("epic manifest: not JSON");
  epicManifest m;
  const bool good = decodeObject(*doc, {
                                           {"displayname", text(m.DisplayName)},
                                           {"appname", text(m.AppName)},
                                           {"maingameappname", text(m.MainGameAppName)},
                                           {"catalognamespace", text(m.CatalogNamespace)},
                                           {"catalogitemid", text(m.CatalogItemId)},
                                           {"installlocation", text(m.InstallLocation)},
                                           {"launchexecutable", text(m.LaunchExecutable)},
                                           {"installsize", integer(m.InstallSize)},
                                           {"bisincompleteinstall", boolean(m.bIsIncompleteInstall)},
                                           {"appcategories", list<std::string>(m.AppCategories, oneString)},
                                       });
  if (!good) return fail("epic manifest: a member has the wrong type");
  return m;
}

std::map<std::string, epicCatalogItem> decodeEpicCatalog(std::string_view fileBytes) {
  const std::string_view trimmed = trim(fileBytes);
  const auto decoded = decodeBase64(trimmed);
  auto doc = parseOrdered(decoded ? std::string_view(*decoded) : fileBytes);
  if (!doc) return {};
  std::vector<epicCatalogItem> items;
  auto oneImage = [](const Ord& v, epicImage& img) {
    return decodeObject(v, {{"type", text(img.type)}, {"url", text(img.url)}});
  };
  auto oneCategory = [](const Ord& v, std::string& path) { return decodeObject(v, {{"path", text(path)}}); };
  auto oneItem = [&](const Ord& v, epicCatalogItem& it) {
    return decodeObject(v, {
                               {"id", text(it.id)},
                               {"title", text(it.title)},
                               {"description", text(it.description)},
                               {"developer", text(it.developer)},
                               {"keyimages", list<epicImage>(it.keyImages, oneImage)},
                               {"categories", list<std::string>(it.categories, oneCategory)},
                           });
  };
  if (!list<epicCatalogItem>(items, oneItem)(*doc)) return {};
  std::map<std::string, epicCatalogItem> byID;
  // std::move is only a cast here, so it.id is still intact when operator[] copies it as the key.
  // Of two items with the same id the later replaces the earlier.
  for (auto& it : items) byID[it.id] = std::move(it);
  return byID;
}

std::map<std::string, epicCatalogItem> readEpicCatalog(const fs::path& path) {
  auto data = readFile(path);
  if (!data) return {};
  return decodeEpicCatalog(*data);
}

// Gathers the https images by type, the last of a type winning, then lists the URLs for each kind
// of art in the order its rule names the types. One image can serve two kinds: OfferImageWide goes
// to wide and to hero with different sizes. A kind without a source gets no entry.
ArtSources epicArt(const epicCatalogItem& item, const ArtHosts& hosts) {
  std::map<std::string, std::string> byType;
  for (const auto& img : item.keyImages)
    if (img.url.starts_with("https://")) byType[img.type] = img.url;

  struct Rule {
    const char* kind;
    std::vector<const char*> types;
    const char* resize;
  };
  static const Rule rules[] = {
      {"cover", {"DieselGameBoxTall", "OfferImageTall"}, "h=900&w=600&resize=1"},
      {"wide", {"DieselGameBox", "OfferImageWide", "Thumbnail"}, "h=540&w=960&resize=1"},
      {"hero", {"DieselGameBox", "OfferImageWide"}, "h=1080&w=1920&resize=1"},
      {"logo", {"DieselGameBoxLogo"}, nullptr},
  };
  ArtSources art;
  for (const auto& r : rules) {
    std::vector<std::string> sources;
    for (const char* t : r.types) {
      auto it = byType.find(t);
      if (it == byType.end()) continue;
      std::string url = it->second;
      // A cover a.jpg on the store's domain becomes a.jpg?h=900&w=600&resize=1, while box.jpg?x=1
      // keeps the query it has. The empty test turns resizing off when no domain is set; without
      // it, find would match every URL.
      if (r.resize && !hosts.epicStoreDomain.empty() && url.find(hosts.epicStoreDomain) != std::string::npos &&
          url.find('?') == std::string::npos)
        url += std::string("?") + r.resize;
      sources.push_back(std::move(url));
    }
    if (!sources.empty()) art[r.kind] = std::move(sources);
  }
  return art;
}

// A manifest that cannot be read or decoded is skipped, so one bad file does not cost the other
// games.
Result<std::vector<Found>> scanEpic(const std::string& dataDir, const ArtHosts& hosts) {
  const fs::path manifests = fs::path(dataDir) / "Manifests";
  HP_TRY(auto names, listMatching(manifests, "", ".item"));
  const auto catalog = readEpicCatalog(fs::path(dataDir) / "Catalog" / "catcache.bin");
  std::vector<Found> games;
  std::set<std::string> taken;
  for (const auto& name : names) {
    const fs::path file = manifests / name;
    auto data = readFile(file);
    if (!data) continue;
    auto m = decodeEpicManifest(*data);
    if (!m) continue;
    if (m->AppName.empty() || m->DisplayName.empty()) continue;
    if (m->bIsIncompleteInstall || taken.contains(m->AppName)) continue;
    if (!m->MainGameAppName.empty() && m->MainGameAppName != m->AppName) continue;  // an add-on
    bool engine = false;
    for (const auto& c : m->AppCategories)
      if (c == "engines" || c == "plugins") engine = true;
    if (engine) continue;

    // Marked only after every filter has passed, so a half-finished or otherwise rejected manifest
    // does not block a later usable one with the same AppName.
    taken.insert(m->AppName);
    Found f;
    f.Store = "epic";
    f.StoreID = m->AppName;
    f.Title = trim(m->DisplayName);
    f.InstallDir = m->InstallLocation;
    f.SizeBytes = m->InstallSize;
    f.Launch.Via = "Epic Games Launcher";
    // The three ids are joined first and escaped as one segment. ':' is among the kept characters,
    // so the separators survive, while a '/' in a namespace becomes %2F.
    f.Launch.URI = "com.epicgames.launcher://apps/" +
                   escapePathSegment(m->CatalogNamespace + ":" + m->CatalogItemId + ":" + m->AppName) +
                   "?action=launch&silent=true";
    f.InstalledAt = modTime(file);
    if (auto it = catalog.find(m->CatalogItemId); it != catalog.end()) {
      f.Meta.Description = trim(it->second.description);
      f.Meta.Developer = it->second.developer;
      f.Art = epicArt(it->second, hosts);
    }
    games.push_back(std::move(f));
  }
  return games;
}

}  // namespace hp::library
