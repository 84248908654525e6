/*
 * Implements the HTTP building blocks under the endpoints: header and cookie look-up, a buffered
 * response, the router, and small parsers for paths, dates, addresses and queries. Router::handle
 * turns a pattern into segments plus a rank, pick chooses the matching route of highest rank, and
 * serve decodes the request path, fills the wildcard values and calls that route's handler.
 * Register routes before calling Router::handler, which works on a copy of the table. A response
 * holds its body either in a buffer of its own or as a borrowed view, and the write methods switch
 * between the two.
 */
#include "server/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

namespace hp::server {

namespace {

// The result has at least one element, even for an empty path, and pick relies on that for the "/"
// route. The views point into `path`, so its text must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" has no name and counts as literal text.
bool isWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

// The first field of that name wins. Missing and empty look the same here; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return equalFold(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// The old fields go first, so `name` and `value` must not point into the fields being replaced.
// The new field lands at the end of the list.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return equalFold(f.first, name); });
}

// Names compare case-sensitively. A wildcard matches non-empty segments only, so after
// Router::serve an empty result means the route has no such wildcard.
std::string Request::pathValue(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// The view points into the request's own body, so it must not be used after the request is gone or
// its body changes.
Result<std::string_view> Request::readBody() const {
  if (bodyTooLarge) return fail(ErrBodyTooLarge);
  return std::string_view(body);
}

// Cookies may be spread over several header lines; the first match in order wins. A piece without
// '=' is skipped, and one pair of surrounding quotes is dropped: `a=1; b="x"` gives x for b.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : header.values("Cookie")) {
    std::string_view rest(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      auto v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The first status stands. The write methods rely on this: their implicit 200 changes nothing once
// a handler has chosen a status.
void ResponseWriter::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  // A borrowed body is copied into the buffer before anything is appended. The copy must come
  // before shared_.reset(), because static_ may view the string that shared_ keeps alive.
  if (static_.data()) {
    body_.assign(static_);
    static_ = {};
    shared_.reset();
  }
  body_.append(data);
}

void ResponseWriter::writeShared(std::shared_ptr<const std::string> data) {
  writeHeader(200);
  // A null pointer adds no body, but the status is already settled by then.
  if (!data) return;
  if (body_.empty() && !static_.data()) {
    // shared_ holds the string for as long as static_ views it, so the body needs no copy. With a
    // body already begun, the data is appended as a copy instead.
    shared_ = std::move(data);
    static_ = *shared_;
    return;
  }
  write(*data);
}

// Drops whatever was written, borrowed or buffered, and leaves the status as it was.
void ResponseWriter::replaceBody(std::string data) {
  static_ = {};
  shared_.reset();
  body_ = std::move(data);
}

void ResponseWriter::writeStatic(std::string_view data) {
  writeHeader(200);
  // The bytes are not copied here, so they must outlive the response. A null static_ means
  // "nothing borrowed", which is why a view with null data goes through write instead.
  if (body_.empty() && !static_.data() && data.data()) {
    static_ = data;
    return;
  }
  write(data);
}

// --- router ---

void Router::handle(std::string_view pattern, Handler h) {
  Route r;
  r.pattern = std::string(pattern);
  auto sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  // A trailing slash makes a prefix route: "/api/" keeps the segment "api" and matches what lies
  // below it. "/" becomes a prefix with no segments, which matches every path.
  if (path.size() > 1 && path.back() == '/') {
    r.prefix = true;
    path.remove_suffix(1);
  } else if (path == "/") {
    r.prefix = true;
    path = "";
  }
  if (!path.empty())
    for (auto s : splitSegments(path)) r.segments.emplace_back(s);
  // Ranks compare from left to right: literal 2, wildcard 1, prefix end 0, then 1 for a named
  // method. "GET /a/{x}" ranks {2,1,1} and beats "/a/" with {2,0,0}; "/a/b" with {2,2,0} beats
  // both.
  for (const auto& seg : r.segments) r.rank.push_back(isWildcard(seg) ? 1 : 2);
  if (r.prefix) r.rank.push_back(0);
  r.rank.push_back(r.method.empty() ? 0 : 1);
  r.h = std::move(h);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::pick(std::string_view method, const std::vector<std::string>& segs) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    // GET routes also answer HEAD. Both methods rank alike, so if a HEAD route matches with the
    // same rank, the one registered first is taken.
    if (!route.method.empty() && route.method != method && !(route.method == "GET" && method == "HEAD")) continue;
    // A prefix needs at least one segment more than its own: "/api/" splits into {"api",""} and
    // matches the route "/api/", while "/api" does not. This check also keeps segs[i] below in
    // range.
    if (route.prefix ? segs.size() <= route.segments.size() : segs.size() != route.segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < route.segments.size() && ok; ++i)
      ok = isWildcard(route.segments[i]) ? !segs[i].empty() : route.segments[i] == segs[i];
    // The strict comparison leaves the earlier route in place on equal ranks.
    if (ok && (!best || route.rank > best->rank)) best = &route;
  }
  return best;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segs;
  // Splitting comes before decoding, so an encoded slash ("%2F") stays inside its segment and
  // can't change the route's shape. A segment with a bad escape is used as it was sent.
  for (auto s : splitSegments(r.rawPath)) segs.push_back(percentDecode(s).value_or(std::string(s)));
  const Route* best = pick(r.method, segs);
  if (!best) {
    writePlain(w, 404, "404 page not found");
    return;
  }
  r.params.clear();
  for (size_t i = 0; i < best->segments.size(); ++i)
    if (isWildcard(best->segments[i]))
      r.params.emplace_back(best->segments[i].substr(1, best->segments[i].size() - 2), segs[i]);
  best->h(w, r);
}

// Gives the pattern without running the handler. Unlike serve, it compares the segments as given,
// without percent-decoding.
std::optional<std::string> Router::match(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs;
  for (auto s : splitSegments(path)) segs.emplace_back(s);
  const Route* best = pick(method, segs);
  if (!best) return std::nullopt;
  return best->pattern;
}

Handler Router::handler() const {
  // The handler owns a copy of the table: it may outlive this router, and routes added later don't
  // reach it.
  auto self = std::make_shared<Router>(*this);
  return [self](ResponseWriter& w, Request& r) { self->serve(w, r); };
}

// --- helpers ---

std::optional<std::string> percentDecode(std::string_view s) {
  // Any incomplete or non-hex escape fails the whole string. '+' stays a plus; queryValue turns it
  // into a space itself.
  std::string out;
  out.reserve(s.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Works on the text alone. Empty and "." segments vanish, and ".." removes the segment before it
// but never climbs above the root: "/a/b/../c/" gives "/a/c", "/../x" gives "/x".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

void writePlain(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Has no effect if a status was set earlier; the message is still appended to the body.
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string httpDate(TimePoint t) {
  std::int64_t secs = unixSeconds(t);
  // Rounds down for times before 1970 as well: -1 second is day -1 with 86399 seconds left,
  // 23:59:59, where plain division would give day 0 and a negative rest.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // civil from days
  std::int64_t z = days + 719468;
  // Years are counted from 1 March, so a leap day comes last, in eras of 400 years or 146097 days.
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10: 1 January, and the year
  // correction below turns 1969 into 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before.
  y += m <= 2;
  // days % 7 can be as low as -6; adding 11 (4 for Thursday plus 7) keeps the index from going
  // negative.
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wday], d, kMonths[m - 1], y, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

// The number of space-separated fields picks the format. The weekday's name is not compared with
// the date.
std::optional<TimePoint> parseHTTPDate(std::string_view s) {
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
  // asctime "Sun Nov  6 08:49:37 1994".
  auto num = [](std::string_view v, int& out) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size();
  };
  auto month = [](std::string_view v) -> int {
    for (int i = 0; i < 12; ++i)
      if (v == kMonths[i]) return i + 1;
    return 0;
  };
  auto clock = [&](std::string_view v, int& h, int& mi, int& se) {
    // Seconds may be 60, for a leap second.
    return v.size() == 8 && v[2] == ':' && v[5] == ':' && num(v.substr(0, 2), h) && num(v.substr(3, 2), mi) &&
           num(v.substr(6, 2), se) && h < 24 && mi < 60 && se < 61;
  };
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, se = 0;
  std::vector<std::string_view> f;
  for (std::string_view rest = s; !rest.empty();) {
    auto sp = rest.find(' ');
    // Empty fields are dropped because asctime pads a one-digit day with a second space.
    if (sp != 0) f.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (f.size() == 6 && f[0].size() == 4 && f[0][3] == ',' && f[5] == "GMT") {
    if (!num(f[1], d) || !(mo = month(f[2])) || f[3].size() != 4 || !num(f[3], y) || !clock(f[4], h, mi, se))
      return std::nullopt;
  } else if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9) {
    if (!num(f[1].substr(0, 2), d) || !(mo = month(f[1].substr(3, 3))) || !num(f[1].substr(7, 2), y) ||
        !clock(f[2], h, mi, se))
      return std::nullopt;
    // Two-digit years pivot at 70: 94 is 1994, 69 is 2069.
    y += y < 70 ? 2000 : 1900;
  } else if (f.size() == 5) {
    if (!(mo = month(f[1])) || !num(f[2], d) || !clock(f[3], h, mi, se) || !num(f[4], y)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (d < 1 || d > 31) return std::nullopt;
  // A date the clock can't hold (past 2262 in nanoseconds) is no date at all, not an overflow.
  const std::int64_t secs = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  // duration_cast rounds toward zero, so both bounds lie within the clock's range.
  constexpr std::int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  constexpr std::int64_t kMinSecs = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count();
  if (secs >= kMaxSecs || secs <= kMinSecs) return std::nullopt;
  return fromUnixSeconds(secs);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

namespace {
// Exactly four decimal parts from 0 to 255 without leading zeros; short forms such as "127.1" are
// refused. The three-digit limit keeps the conversion from overflowing.
bool parseIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0 || i > 3 || (i > 1 && s[0] == '0')) return false;
    int v = 0;
    std::from_chars(s.data(), s.data() + i, v);
    if (v > 255) return false;
    ++parts;
    s.remove_prefix(i);
    if (parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

bool parseIPv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  if (s.starts_with("::")) {
    compressed = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (true) {
    size_t i = 0;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '.') {  // embedded IPv4 tail
      if (!parseIPv4(s)) return false;
      groups += 2;
      break;
    }
    if (i == 0 || i > 4) return false;
    ++groups;
    s.remove_prefix(i);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    // A second colon here is the "::" gap, which may also end the address; a single colon at the
    // end is refused.
    if (!s.empty() && s[0] == ':') {
      if (compressed) return false;
      compressed = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}
}  // namespace

// Takes the bare address: brackets, a port after an IPv4 address or a zone suffix make it fail.
bool isIPLiteral(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parseIPv6(s);
  return parseIPv4(s);
}

bool isLoopbackIP(std::string_view s) {
  if (s == "::1") return true;
  if (s.starts_with("::ffff:")) s.remove_prefix(7);
  // The whole text must parse as IPv4, so a host name that merely starts with "127." doesn't
  // count.
  return parseIPv4(s) && s.starts_with("127.");
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto decode = [](std::string_view s) {
      std::string t(s);
      // '+' becomes a space before the escapes are decoded, so "%2B" still yields a plus.
      for (char& c : t)
        if (c == '+') c = ' ';
      return percentDecode(t);
    };
    auto key = decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A match whose value can't be decoded is passed over for a later one. A name without '='
    // gives an empty value, not nullopt.
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace hp::server
