#pragma once
// The program's outbound HTTP client (libcurl): time-outs, extra trusted roots for local test
// authorities, size-capped bodies, and a body sink for downloads too large to keep in memory.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace hp::platform {

struct HTTPClient {
  // The whole request, connection to last byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A PEM file of extra trusted roots (a local test CA), trusted besides the system's roots.
  // Empty: the system's roots only. A file that cannot be read fails every request.
  std::filesystem::path extraRootsFile;
};

// Receives the body of a 200 answer piece by piece instead of HTTPReply::body. An error
// aborts the request and is returned by httpDo as it is.
using BodySink = std::function<Result<void>(std::string_view piece)>;

struct HTTPRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;             // http or https; redirects are not followed
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;       // sent as it is when present
  std::size_t maxBody = 64 * 1024;       // longer bodies are cut here (HTTPReply::truncated)
  // When set, a 200 answer's body goes here (still cut at maxBody); other answers' bodies are
  // kept in HTTPReply::body as usual.
  BodySink sink;
};

struct HTTPReply {
  long status = 0;
  std::string statusText;  // the code and the reason phrase, "429 Too Many Requests" (also over HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body went past maxBody; the rest was not read

  // The first header of that name (case ignored), trimmed; empty when absent.
  std::string header(std::string_view name) const;
};

// One request. Any status is a reply; a transport failure (no connection, TLS, time-out) is an
// error with curl's explanation, and a context that ends aborts the request with its error.
Result<HTTPReply> httpDo(const Context& ctx, const HTTPClient& http, std::string_view userAgent,
                         const HTTPRequest& req);

// Makes a libcurl easy handle (a CURL*) trust the system's root certificates besides any it
// is given: on Windows the certificate store the system and its administrator manage (curl
// carries no bundle there); elsewhere curl's own bundle already is the system's. For the
// program's other curl client; httpDo does it itself.
void trustSystemRoots(void* curlEasy);

// SHA-256 over the pieces of a download, or of a file read back, as lower-case hex: what a
// pinned or announced digest is compared with.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view piece);
  std::string hex();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace hp::platform
