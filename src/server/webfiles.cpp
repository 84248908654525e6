/*
 * Keeps the web files by path and answers HTTP requests for them. serveApp turns a request path
 * into a stored file, or the index page, and passes it to the shared serve function. That picks a
 * coding first, because the entity tag depends on it, then checks whether the client's copy is
 * still current, and only then sends a compressed form, a byte range or the whole file. Headers
 * set by a caller beforehand, such as Content-Type, are kept for a full answer.
 */
#include "server/webfiles.h"

#include <charconv>

#include "server/compression.h"

namespace hp::server {

// Adding a path again replaces its entry.
void WebFiles::add(std::string path, std::string_view data, TimePoint modTime) {
  WebFile f;
  f.data = data;
  f.modTime = modTime;
  files_[std::move(path)] = std::move(f);
}

void WebFiles::add(std::string path, WebFile f) { files_[std::move(path)] = std::move(f); }

void WebFiles::addCopy(std::string path, std::string data, TimePoint modTime) {
  // Each text has its own heap object, so a view of it stays valid when owned_ grows and moves its
  // pointers.
  owned_.push_back(std::make_unique<std::string>(std::move(data)));
  add(std::move(path), *owned_.back(), modTime);
}

const WebFile* WebFiles::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must belong to the last path segment: in "v1.2/readme" the dot at 2 lies before the
  // slash at 4, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto ext = path.substr(dot);
  for (auto& [e, t] : kTypes)
    if (equalFold(e, ext)) return t;
  return "application/octet-stream";
}

namespace {

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

// None means the header is ignored and the whole file is sent; Unsatisfiable leads to a 416
// answer.
enum class RangeResult { None, One, Unsatisfiable };

// One "bytes=" range against `size`. Several ranges are answered with the whole file,
// which the standard allows.
RangeResult parseRange(std::string_view h, std::uint64_t size, ByteRange& out) {
  if (!h.starts_with("bytes=")) return RangeResult::None;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::None;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  // The whole text must be digits: an empty string, "12x" or a number too large for 64 bits is
  // refused.
  auto num = [](std::string_view s, std::uint64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  auto a = h.substr(0, dash), b = h.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last b bytes
    if (!num(b, last)) return RangeResult::None;
    if (last == 0) return RangeResult::Unsatisfiable;
    // For 1000 bytes, "bytes=-200" gives start 800 and length 200, while "bytes=-5000" is cut to
    // the whole file.
    if (last > size) last = size;
    out = {size - last, last};
    return size == 0 ? RangeResult::Unsatisfiable : RangeResult::One;
  }
  if (!num(a, first)) return RangeResult::None;
  // This also catches an empty file, so size - 1 below cannot wrap around.
  if (first >= size) return RangeResult::Unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else {
    // A reversed range such as "500-100" counts as malformed and is ignored, not answered with an
    // error.
    if (!num(b, last) || last < first) return RangeResult::None;
    if (last >= size) last = size - 1;
  }
  // Both ends are inclusive: for 1000 bytes, "bytes=900-2000" has last cut to 999, which gives a
  // length of 100.
  out = {first, last - first + 1};
  return RangeResult::One;
}

}  // namespace

namespace {

// `copy`: the bytes end with the handler, so the response keeps its own copy of what it sends.
void serve(ResponseWriter& w, const Request& r, std::string_view name, const WebFile& f, bool copy) {
  auto put = [&](std::string_view bytes) { copy ? w.write(bytes) : w.writeStatic(bytes); };
  auto& h = w.header();
  const bool safe = r.method == "GET" || r.method == "HEAD";
  const auto rangeHeader = safe ? r.header.get("Range") : std::string();

  // A range counts bytes of the plain content, so a range request gets the plain bytes;
  // everyone else the smallest form they take.
  Coding coding = Coding::identity;
  const bool coded = !f.gzip.empty() || !f.br.empty();
  if (coded) {
    // Set even when the plain bytes are sent, so that a shared cache does not hand one client's
    // form to another that asked for a different coding.
    addVary(h, "Accept-Encoding");
    if (rangeHeader.empty()) coding = AcceptedCodings::of(r).choose(!f.gzip.empty(), !f.br.empty());
  }
  const std::string etag = f.etag.empty() ? std::string() : etagFor(f.etag, coding);

  auto modSecs = unixSeconds(f.modTime);
  // A time at or before the Unix epoch counts as unknown: no Last-Modified is sent and date
  // conditions are not evaluated.
  bool hasTime = modSecs > 0;
  auto notModified = [&] {
    // The caller may already have set a type, and a 304 has no body to describe.
    h.del("Content-Type");
    if (hasTime) h.set("Last-Modified", httpDate(f.modTime));
    if (!etag.empty()) h.set("ETag", etag);
    w.writeHeader(304);
  };
  // A client that names tags asks by tag only; the date is for those that know no tag.
  if (auto inm = r.header.get("If-None-Match"); !inm.empty() && !f.etag.empty() && safe) {
    if (noneMatchHits(inm, f.etag)) return notModified();
  } else if (hasTime) {
    if (auto ims = r.header.get("If-Modified-Since"); !ims.empty() && safe) {
      // HTTP dates carry whole seconds, so both sides are compared in seconds.
      if (auto t = parseHTTPDate(ims); t && modSecs <= unixSeconds(*t)) return notModified();
    }
  }
  if (hasTime) h.set("Last-Modified", httpDate(f.modTime));
  if (!etag.empty()) h.set("ETag", etag);
  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeFor(name));
  h.set("Accept-Ranges", "bytes");

  // Reached only without a Range header, since a range request keeps the identity coding.
  if (coding != Coding::identity) {
    h.set("Content-Encoding", codingName(coding));
    w.writeHeader(200);
    put(coding == Coding::br ? f.br : f.gzip);
    return;
  }

  std::string_view data = f.data;
  if (!rangeHeader.empty()) {
    // A Range that depends on a version we no longer have gets the whole file.
    auto ifRange = r.header.get("If-Range");
    bool rangeOK = ifRange.empty();
    // A quoted value is a tag and must match exactly; anything else is tried as a date. A weak tag
    // starts with W/, fails as a date, and so gets the whole file.
    if (!rangeOK && ifRange.starts_with('"')) rangeOK = !etag.empty() && ifRange == etag;
    else if (!rangeOK) rangeOK = hasTime && parseHTTPDate(ifRange) && unixSeconds(*parseHTTPDate(ifRange)) == modSecs;
    ByteRange br;
    if (rangeOK) switch (parseRange(rangeHeader, data.size(), br)) {
        case RangeResult::One:
          // The header names the last byte, not the length: start 800 and length 200 of 1000
          // become "bytes 800-999/1000".
          h.set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, data.size()));
          w.writeHeader(206);
          put(data.substr(br.start, br.length));
          return;
        case RangeResult::Unsatisfiable:
          h.set("Content-Range", fmt::format("bytes */{}", data.size()));
          writePlain(w, 416, "invalid range: failed to overlap");
          return;
        // Leaves the switch and falls through to the full 200 answer below.
        case RangeResult::None:
          break;
      }
  }
  w.writeHeader(200);
  put(data);
}

}  // namespace

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const WebFile& f) {
  serve(w, r, name, f, false);
}

// For a file whose bytes may end with the handler; serveContent instead sends without copying, so
// there the bytes must live on until the response is sent.
void serveContentCopy(ResponseWriter& w, const Request& r, std::string_view name, const WebFile& f) {
  serve(w, r, name, f, true);
}

// --- the single-page application ---

namespace {
constexpr std::string_view kNotBuilt =
    "The web app has not been built. Run \"npm ci && npm run build\" in the web folder, then rebuild Hearthplay.";
}

void serveApp(ResponseWriter& w, const Request& r, const WebFiles* files) {
  if (!files || files->empty()) return writePlain(w, 404, kNotBuilt);
  if (r.method != "GET" && r.method != "HEAD") return writePlain(w, 405, "method not allowed");
  // The stored paths have no leading slash, so it is dropped before the lookup.
  std::string p = cleanPath(r.path).substr(1);
  // A direct request for index.html skips the lookup and takes the index branch below, so it gets
  // the same no-cache header as "/".
  if (!p.empty() && p != "index.html") {
    if (const WebFile* f = files->find(p)) {
      // Browsers may reuse these for 31536000 seconds (365 days) without asking, so changed
      // content under assets/ needs a new name.
      if (p.starts_with("assets/")) w.header().set("Cache-Control", "public, max-age=31536000, immutable");
      if (p.ends_with(".webmanifest")) w.header().set("Content-Type", "application/manifest+json");
      return serveContent(w, r, p, *f);
    }
  }
  // A path that names no stored file also gets the index page with a normal answer, so the app can
  // handle its own routes after a reload.
  const WebFile* index = files->find("index.html");
  if (!index) return writePlain(w, 404, kNotBuilt);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The browser may store the page but must check it again before each use, so a new build's index
  // is noticed.
  w.header().set("Cache-Control", "no-cache");
  serveContent(w, r, "index.html", *index);
}

}  // namespace hp::server
