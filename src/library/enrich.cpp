// The enrichment task: pictures for games whose art pass is open, then descriptions and
// more picture addresses from Steam's store site and GOG's API, a small batch at a time.

#include "library/enrich.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "library/art.h"
#include "library/scan.h"
#include "store/store.h"

namespace hp::library {
using json = nlohmann::json;

namespace {

// Upper bounds on the rows one enrichOnce call asks the store for, first for pictures and then for
// details.
constexpr int kArtBatch = 40;
constexpr int kMetaBatch = 20;

// White space within a line.
bool isBlank(char c) { return c != '\n' && isSpace(c); }

// The tags that end a line: br, /p, /li and /h1 to /h6, with optional blanks and a closing slash.
bool isBreakTag(std::string_view inner) {
  while (!inner.empty() && isSpace(inner.front())) inner.remove_prefix(1);
  // Only a slash at the very end is removed, then the blanks before it: "br /" becomes "br " and
  // then "br". A tag with attributes does not match and is later removed without ending the line.
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  inner = trim(inner);
  if (equalFold(inner, "br") || equalFold(inner, "/p") || equalFold(inner, "/li")) return true;
  return inner.size() == 3 && inner[0] == '/' && (inner[1] == 'h' || inner[1] == 'H') && inner[2] >= '1' &&
         inner[2] <= '6';
}

// The references the stores' descriptions use; numeric ones cover everything else.
const std::pair<std::string_view, char32_t> kEntities[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"bull", 0x2022},   {"middot", 0xB7},
    {"deg", 0xB0},      {"times", 0xD7},    {"euro", 0x20AC},   {"pound", 0xA3},    {"yen", 0xA5},
    {"eacute", 0xE9},   {"egrave", 0xE8},   {"ecirc", 0xEA},    {"aacute", 0xE1},   {"agrave", 0xE0},
    {"acirc", 0xE2},    {"auml", 0xE4},     {"ouml", 0xF6},     {"uuml", 0xFC},     {"Auml", 0xC4},
    {"Ouml", 0xD6},     {"Uuml", 0xDC},     {"szlig", 0xDF},    {"ccedil", 0xE7},   {"ntilde", 0xF1},
    {"iacute", 0xED},   {"oacute", 0xF3},   {"uacute", 0xFA},   {"Eacute", 0xC9},   {"iexcl", 0xA1},
    {"iquest", 0xBF},   {"shy", 0xAD},      {"sup2", 0xB2},     {"sup3", 0xB3},     {"frac12", 0xBD},
};

// Decodes in a single pass and never looks at its own output again, so "&amp;lt;" gives the text
// "&lt;" and not "<". Names are matched with their case, which keeps "Auml" apart from "auml".
std::string decodeReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    // A reference has at most 31 characters between '&' and ';'. A semicolon further off belongs
    // to ordinary text, and the '&' is then kept.
    if (semi != std::string_view::npos && semi - i <= 32) {
      std::string_view name = s.substr(i + 1, semi - i - 1);
      if (!name.empty() && name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::string_view digits = name.substr(hex ? 2 : 1);
        char32_t cp = 0;
        // Eight digits at most keep cp within 32 bits: the largest hexadecimal value is FFFFFFFF,
        // the largest decimal one 99999999.
        bool good = !digits.empty() && digits.size() <= 8;
        for (char c : digits) {
          int d = -1;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
          if (d < 0) {
            good = false;
            break;
          }
          // For "&#x27;" the digits 2 and 7 give 2 * 16 + 7 = 39, the apostrophe.
          cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (good) {
          appendUTF8(out, cp == 0 ? 0xFFFD : cp);  // a NUL has no place in a description
          i = semi + 1;
          continue;
        }
      } else {
        auto it = std::find_if(std::begin(kEntities), std::end(kEntities), [&](auto& e) { return e.first == name; });
        if (it != std::end(kEntities)) {
          appendUTF8(out, it->second);
          i = semi + 1;
          continue;
        }
      }
    }
    // Only the '&' itself is copied and the scan goes on right behind it, so in "&foo &amp;" the
    // second reference is still decoded.
    out += s[i++];  // not a reference we know: kept as written
  }
  return out;
}

// Byte offset of the n-th code point (or the end).
std::size_t runeOffset(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a code point. In
    // "éa", with é taking two bytes, n = 1 gives offset 2, so a cut there never splits a
    // character.
    if ((s[i] & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

// Lenient readers: absent or null members are empty; a member of another type makes the
// whole reply unreadable, like a strict decoder would.
struct BadReply {};

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw BadReply{};
  return it->get<std::string>();
}

const json& objectOf(const json& j, const char* key) {
  // Static, so the reference returned for a missing member stays valid. Otherwise the result
  // points into j, which must outlive it. arrayOf works the same way.
  static const json empty = json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_object()) throw BadReply{};
  return *it;
}

const json& arrayOf(const json& j, const char* key) {
  static const json empty = json::array();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_array()) throw BadReply{};
  return *it;
}

std::vector<std::string> firstNames(const json& list, const char* key, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (!e.is_object()) throw BadReply{};
    std::string v = textOf(e, key);
    // The loop goes on after the limit is reached, so an entry of the wrong type further down
    // still rejects the reply. Empty names do not count towards the limit.
    if (!v.empty() && out.size() < limit) out.push_back(std::move(v));
  }
  return out;
}

Error unexpectedReply(const std::string& address) {
  // Built on ErrNotAvailable, which makes enrichOnce treat an unreadable reply as a final answer
  // and not as trouble to retry.
  return ErrNotAvailable.withSuffix("unexpected reply from " + address);
}

// Runs a reply reader: a member of the wrong type anywhere makes the whole reply unreadable.
template <typename F>
Result<storedMeta> readReply(const std::string& address, F&& read) {
  try {
    // An error that the reader returns by itself passes through unchanged; only the two exceptions
    // caught below end in the general message.
    return read();
  } catch (const BadReply&) {
  } catch (const json::exception&) {
  }
  return fail(unexpectedReply(address));
}

}  // namespace

// Works in passes whose order matters: tags are removed before references are decoded, so an
// escaped "&lt;b&gt;" survives as the visible text "<b>" and is not taken for a tag. Blanks are
// collapsed after decoding, so that decoded ones are covered too.
std::string plainText(std::string_view html) {
  // Line-ending tags first, scanning the way a leftmost regular-expression match would.
  std::string broken;
  broken.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        std::string_view inner = html.substr(i + 1, close - i - 1);
        // An inner '<' means that the tag starts later. For "<<br>" the first '<' is copied as
        // text and the scan then finds "br" from the second one.
        if (inner.find('<') == std::string_view::npos && isBreakTag(inner)) {
          broken += '\n';
          i = close + 1;
          continue;
        }
      }
    }
    broken += html[i++];
  }
  // Every other tag goes.
  std::string untagged;
  untagged.reserve(broken.size());
  for (std::size_t i = 0; i < broken.size();) {
    // A '<' with no '>' anywhere after it is text and stays: "3 < 4" comes through whole.
    if (broken[i] == '<') {
      const std::size_t close = broken.find('>', i + 1);
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    }
    untagged += broken[i++];
  }
  const std::string decoded = decodeReferences(untagged);
  // Blanks collapse to one space; each line is trimmed.
  std::string lines;
  lines.reserve(decoded.size());
  std::string line;
  auto flush = [&] {
    // A line of nothing but blanks becomes empty here, so it counts as part of a run of empty
    // lines below.
    lines += trim(line);
    line.clear();
  };
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (c == '\n') {
      flush();
      lines += '\n';
    } else if (isBlank(c)) {
      // Only ASCII blanks collapse. A decoded no-break space is two UTF-8 bytes, neither of them
      // white space to isBlank, and is kept.
      if (line.empty() || line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  // The last line has no newline to end it, so it is added here.
  flush();
  // Runs of empty lines become one empty line.
  std::string out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i] == '\n') {
      std::size_t j = i;
      while (j < lines.size() && lines[j] == '\n') ++j;
      // Two newlines in a row are one empty line: "a<br><br><br>b" ends as "a", an empty line and
      // "b", while a single newline stays single.
      out += (j - i >= 2) ? "\n\n" : "\n";
      i = j;
    } else {
      out += lines[i++];
    }
  }
  return std::string(trim(out));
}

// The limit counts code points, and the ellipsis comes on top, so a shortened text can have n + 1
// of them.
std::string shorten(std::string_view text, std::size_t n) {
  if (codePoints(text) <= n) return std::string(text);
  std::string_view cut = text.substr(0, runeOffset(text, n));
  const std::size_t brk = cut.find_last_of(" \n");
  // Cuts back to the last blank unless that would lose too much. With n = 10, "One two three" is
  // cut to "One two th"; the blank at 7 lies beyond 5, so the result is "One two…". One long word
  // without a late blank is cut in the middle.
  if (brk != std::string_view::npos && brk > n / 2) cut = cut.substr(0, brk);
  return std::string(trim(cut)) + "\u2026";
}

std::string httpsOnly(std::string_view address) {
  std::string a(trim(address));
  // Removes each "{formatter}" placeholder, 11 characters long, wherever it stands in the address.
  for (std::size_t p; (p = a.find("{formatter}")) != std::string::npos;) a.erase(p, 11);
  if (a.starts_with("https://")) return a;
  // An address without a scheme gets https. Anything else, plain http included, gives an empty
  // string, which callers take as no picture.
  if (a.starts_with("//")) return "https:" + a;
  return {};
}

// Fills gaps only: a field that already has a value in `into` is never replaced, so the more
// trusted details belong there.
void merge(Meta& into, const Meta& other) {
  if (into.Description.empty()) into.Description = other.Description;
  if (into.Developer.empty()) into.Developer = other.Developer;
  if (into.Publisher.empty()) into.Publisher = other.Publisher;
  if (into.Released.empty()) into.Released = other.Released;
  if (into.Genres.empty()) into.Genres = other.Genres;
}

Result<json> getJSON(const Context& ctx, const HttpOptions& http, const std::string& address) {
  // Errors from the request itself are returned as they are, while a body that does not parse
  // becomes ErrNotAvailable. That difference decides in enrichOnce whether the lookup is tried
  // again.
  HP_TRY(HttpReply reply, httpGet(ctx, http, address, kMaxReplyBytes));
  if (reply.body.size() > kMaxReplyBytes) reply.body.resize(kMaxReplyBytes);  // cut: it will not decode
  try {
    return json::parse(reply.body);
  } catch (const json::exception&) {
    return fail(unexpectedReply(address));
  }
}

Result<storedMeta> steamDetails(const Context& ctx, const HttpOptions& http, const std::string& base,
                                std::string_view appID) {
  const std::string address = base + "/api/appdetails?l=english&appids=" + std::string(appID);
  HP_TRY(json reply, getJSON(ctx, http, address));
  return readReply(address, [&]() -> Result<storedMeta> {
    if (!reply.is_object()) throw BadReply{};
    // The reply is an object keyed by the app ID, with the outcome and the data inside that
    // member.
    auto it = reply.find(std::string(appID));
    // If "success" is present but not a boolean, value() throws, and readReply turns that into an
    // unexpected reply.
    const bool success = it != reply.end() && it->is_object() && it->value("success", false) == true;
    if (!success) return fail(ErrNotAvailable.withSuffix(fmt::format("Steam has no store page for {}", appID)));
    const json& data = objectOf(*it, "data");
    storedMeta m;
    m.Meta.Description = plainText(textOf(data, "short_description"));
    auto first = [&](const char* key) -> std::string {
      const json& list = arrayOf(data, key);
      // A missing or empty list leaves the field empty, which lets merge keep a stored value; only
      // the first entry is looked at.
      if (list.empty()) return {};
      if (!list[0].is_string()) throw BadReply{};
      return std::string(trim(list[0].get<std::string>()));
    };
    m.Meta.Developer = first("developers");
    m.Meta.Publisher = first("publishers");
    m.Meta.Released = std::string(trim(textOf(objectOf(data, "release_date"), "date")));
    m.Meta.Genres = firstNames(arrayOf(data, "genres"), "description", 4);
    // A kind without a usable address gets no entry at all, so it cannot reopen the art pass
    // later.
    if (auto wide = httpsOnly(textOf(data, "header_image")); !wide.empty()) m.OnlineArt["wide"] = {wide};
    if (auto hero = httpsOnly(textOf(data, "background_raw")); !hero.empty()) m.OnlineArt["hero"] = {hero};
    return m;
  });
}

Result<storedMeta> gogDetails(const Context& ctx, const HttpOptions& http, const std::string& base,
                              std::string_view productID) {
  const std::string address = base + "/v2/games/" + std::string(productID) + "?locale=en-US";
  HP_TRY(json reply, getJSON(ctx, http, address));
  return readReply(address, [&]() -> Result<storedMeta> {
    if (!reply.is_object()) throw BadReply{};
    storedMeta m;
    std::string text = textOf(reply, "overview");
    // The long description stands in only when the overview is missing or empty.
    if (text.empty()) text = textOf(reply, "description");
    m.Meta.Description = shorten(plainText(text), kGogDescriptionLimit);
    const json& embedded = objectOf(reply, "_embedded");
    const json& devs = arrayOf(embedded, "developers");
    if (!devs.empty()) {
      if (!devs[0].is_object()) throw BadReply{};
      m.Meta.Developer = textOf(devs[0], "name");
    }
    m.Meta.Publisher = textOf(objectOf(embedded, "publisher"), "name");
    const std::string date = textOf(objectOf(embedded, "product"), "globalReleaseDate");
    // Keeps the first four characters, the year of a date such as "2015-05-18"; anything shorter
    // leaves the field empty.
    if (date.size() > 3) m.Meta.Released = date.substr(0, 4);
    m.Meta.Genres = firstNames(arrayOf(embedded, "tags"), "name", 4);
    const json& links = objectOf(reply, "_links");
    auto href = [&](const char* key) { return httpsOnly(textOf(objectOf(links, key), "href")); };
    if (auto cover = href("boxArtImage"); !cover.empty()) m.OnlineArt["cover"] = {cover};
    if (auto bg = href("backgroundImage"); !bg.empty()) {
      // One background address serves as the candidate for both kinds.
      m.OnlineArt["hero"] = {bg};
      m.OnlineArt["wide"] = {bg};
    }
    if (auto logo = href("logo"); !logo.empty()) m.OnlineArt["logo"] = {logo};
    return m;
  });
}

Result<storedMeta> fetchMeta(const Context& ctx, const HttpOptions& http, const StoreAPIs& apis,
                             std::string_view store, std::string_view storeID) {
  if (store == "gog") return gogDetails(ctx, http, apis.gog, storeID);
  if (store == "steam") return steamDetails(ctx, http, apis.steam, storeID);
  // Other stores have no lookup here. Empty details count as success, so enrichOnce keeps what the
  // row had and still records the time.
  return storedMeta{};
}

// ---- the task ----

HttpOptions Service::httpOptions() const {
  HttpOptions o;
  o.userAgent = userAgent_;
  o.timeout = httpTimeout_;
  o.rootsPEM = rootsPEM_;
  return o;
}

// Does one batch and tells enrichLoop how to go on: didWork asks for another step at once, backOff
// for a pause first. Details are looked up only when the picture batch went through without
// trouble.
Service::EnrichStep Service::enrichOnce(const Context& ctx) {
  EnrichStep step;
  const HttpOptions http = httpOptions();
  auto nowSeconds = [&] { return unixSeconds(now_()); };

  // Pictures first: they are what the library shows.
  auto needArt = store_.GamesNeedingArt(ctx, kArtBatch);
  // A failed query asks for a pause, unless the context has ended, in which case there is nothing
  // to wait for.
  if (!needArt) return {false, !ctx.done()};
  bool artTrouble = false;
  for (const auto& row : *needArt) {
    if (ctx.done()) return {step.didWork, true};
    const auto dir = artDir_ / std::to_string(row.ID);
    FetchedArt got = fetchArt(ctx, http, log_, dir, artSources(row));
    json files = json::object();
    for (const auto& [kind, name] : got.files) files[kind] = name;
    step.didWork = true;
    // Pictures that were found are saved even when another kind failed. The time is then given as
    // 0 instead of now, which keeps the failure apart from a finished pass.
    if (auto r = store_.SetGameArt(ctx, row.ID, files.dump(), got.failed ? 0 : nowSeconds()); !r)
      return {true, true};
    artTrouble = artTrouble || got.failed;
  }
  // Trouble with one game does not stop the others in the batch; the pause comes after all of them
  // have had their turn.
  if (artTrouble) return {true, true};

  auto needMeta = store_.GamesNeedingMeta(ctx, kMetaBatch);
  if (!needMeta) return {step.didWork, !ctx.done()};
  const StoreAPIs apis{steamAPI_, gogAPI_};
  for (const auto& row : *needMeta) {
    if (ctx.done()) return {step.didWork, true};
    storedMeta stored;
    // If the stored details cannot be read, the row starts again from empty ones.
    if (auto m = storedMetaFromJSON(row.Meta)) stored = std::move(*m);
    step.didWork = true;
    auto fetched = fetchMeta(ctx, http, apis, row.Store, row.StoreID);
    bool reopenArt = false;
    if (!fetched) {
      // ErrNotAvailable is an answer: the stored details are written back with the current time.
      // Any other error leaves the row untouched and ends the batch.
      if (!is(fetched.error(), ErrNotAvailable)) {
        log_.debug("game details lookup failed", {{"game", row.Title}, {"err", fetched.error()}});
        return {true, true};
      }
    } else {
      // Fresh details win and stored ones fill their gaps. If the new reply has no developer but
      // the row does, the row's is kept. Picture addresses are not merged: the new set replaces
      // the old one.
      merge(fetched->Meta, stored.Meta);
      stored.Meta = std::move(fetched->Meta);
      stored.OnlineArt = std::move(fetched->OnlineArt);
      json have = json::object();
      try {
        // If the text cannot be parsed, `have` stays an empty object, as though the game had no
        // pictures yet.
        have = json::parse(row.Art);
      } catch (const json::exception&) {
      }
      // New addresses matter only for kinds the game has no file for. With a stored "cover", a new
      // "cover" address changes nothing, but a new "hero" address reopens the art pass.
      for (const auto& [kind, list] : stored.OnlineArt)
        if (!list.empty() && !(have.is_object() && have.contains(kind))) reopenArt = true;
    }
    if (auto r = store_.SetGameMeta(ctx, row.ID, toJSON(stored).dump(), nowSeconds(), reopenArt); !r)
      return {true, true};
    // The pause between requests comes after saving, so a shutdown during it loses no result. It
    // depends on the store that was just asked.
    if (row.Store == "gog")
      ctx.sleep(gogDelay_);
    else if (row.Store == "steam")
      ctx.sleep(steamDelay_);
  }
  return step;
}

void Service::enrichLoop(const Context& ctx) {
  while (!ctx.done()) {
    const EnrichStep step = enrichOnce(ctx);
    if (ctx.done()) return;
    // Checked before didWork, since a step can have done work and still hit trouble. A step with
    // work and no trouble skips both waits and starts the next batch right away.
    if (step.backOff) {
      if (!waitWakeFor(ctx, retryAfter_)) return;
    } else if (!step.didWork) {
      if (!waitWakeFor(ctx, idleWait_)) return;
    }
  }
}

}  // namespace hp::library
