#pragma once
// The request/response model every handler sees, and the router. Nothing here knows
// about sockets: the listener (listener.h) fills a Request, runs the handler on a worker
// thread and writes what the handler left in the ResponseWriter.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text.h"

namespace hp::server {

// Reading a body past its route's cap. Handlers recognise it with hp::is.
inline const Error ErrBodyTooLarge = Error::fixed("body too large");

// Thrown by a handler to drop the connection without any answer. The recoverer lets it
// through; the listener closes the connection.
struct AbortHandler {};

// Header fields: names compared without regard to case, order and repeats kept.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};


struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent
  std::string rawPath;   // path part of the target, still percent-encoded
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // after "?", without it
  Headers header;
  std::string body;
  // The body went past the cap the listener read it with; `body` is then empty.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "192.168.1.5:51000", "[fe80::1]:51000"
  std::string localAddr;   // this end of the same connection, in the same form
  bool tls = false;
  // Ends when the client goes away or the server gives up on the request.
  Context ctx = Context::background();
  // Path wildcards filled by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // Values attached by guards (see server.h's ctxKey).
  std::map<int, std::any> values;

  std::string host() const { return header.get("Host"); }
  // The value of path wildcard `name`, empty when there is none.
  std::string pathValue(std::string_view name) const;
  // The body, or ErrBodyTooLarge when it went past its cap.
  Result<std::string_view> readBody() const;
  // The value of the first cookie called `name`.
  std::optional<std::string> cookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }
  // The first call wins; later calls are ignored.
  void writeHeader(int status);
  // Appends to the body (and sends the header with 200 when not yet done).
  void write(std::string_view data);
  // Like write, for bytes that live at least as long as the response (embedded files):
  // they are not copied when nothing was written before.
  void writeStatic(std::string_view data);
  // Like writeStatic, for bytes a cache shares: the response keeps them alive until it is sent.
  void writeShared(std::shared_ptr<const std::string> data);
  // Swaps the whole body written so far for `data` (a coded form of it).
  void replaceBody(std::string data);

  int status() const { return status_; }
  bool headerWritten() const { return wrote_; }
  std::string_view body() const { return static_.data() ? static_ : std::string_view(body_); }

 private:
  Headers header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
  std::string_view static_;
  std::shared_ptr<const std::string> shared_;  // what static_ points into, when a cache lent it
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Method + path patterns. "GET /api/games/{id}" matches GET (and HEAD) on that path with
// `id` any one non-empty segment; a path ending in "/" ("/api/", "/") matches every path
// below it; without a method a pattern matches every method. The most specific matching
// pattern wins: literal segments over wildcards, more segments over a shorter prefix, a
// method over none. Registration order carries no meaning.
class Router {
 public:
  void handle(std::string_view pattern, Handler h);
  // Dispatches; a request nothing matches gets a plain-text 404.
  void serve(ResponseWriter& w, Request& r) const;
  // A handler over a snapshot of the routes registered so far.
  Handler handler() const;
  // The pattern, as given to handle(), that serve() picks for this method and already
  // decoded path; nullopt when none matches.
  std::optional<std::string> match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<std::string> segments;  // "{name}" for wildcards
    bool prefix = false;
    // How specific it is, compared lexicographically: per segment 2 literal, 1 wildcard;
    // then 0 for a prefix; then 1 with a method, 0 without. The larger one wins.
    std::vector<signed char> rank;
    Handler h;
  };
  const Route* pick(std::string_view method, const std::vector<std::string>& segs) const;
  std::vector<Route> routes_;
};

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);
// The first value of `name` in a query string, form-decoded; nullopt when absent. Pairs that
// do not decode are skipped, as a browser's own parser would.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);
// Removes "." and ".." segments and repeated slashes; the result starts with "/".
std::string cleanPath(std::string_view p);

// A plain-text answer: the message and a newline, with nosniff.
void writePlain(ResponseWriter& w, int status, std::string_view message);

// "Tue, 15 Nov 1994 08:12:31 GMT"
std::string httpDate(TimePoint t);
// Parses the three date forms HTTP allows; nullopt when it is none of them.
std::optional<TimePoint> parseHTTPDate(std::string_view s);

std::string_view statusText(int status);

// True for an IPv4 or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view s);
bool isLoopbackIP(std::string_view s);

}  // namespace hp::server
