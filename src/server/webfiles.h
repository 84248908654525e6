#pragma once
// The browser application's files, carried inside the executable (or a fixture set in
// tests), and the static-file responder that serves them.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "server/http.h"

namespace hp::server {

struct WebFile {
  std::string_view data;  // lives as long as the WebFiles that holds it
  TimePoint modTime{};
  // The same content compressed ahead of time, like `data` held by whoever holds the file;
  // empty when there is no such form (compressing did not pay).
  std::string_view gzip;
  std::string_view br;
  // The content's own tag (unquoted, no coding), for ETag; empty: none.
  std::string etag;
};

class WebFiles {
 public:
  // `path` without a leading "/", e.g. "assets/app-1a2b.js".
  void add(std::string path, std::string_view data, TimePoint modTime);
  void add(std::string path, WebFile f);
  // Like add, keeping its own copy of the bytes.
  void addCopy(std::string path, std::string data, TimePoint modTime);
  const WebFile* find(std::string_view path) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, WebFile, std::less<>> files_;
  std::vector<std::unique_ptr<std::string>> owned_;
};

// The files of web/dist built into this executable; null when the build had none (or no
// index.html), in which case the server gives its web-app-not-built answer.
std::shared_ptr<const WebFiles> embeddedWebFiles();

// Content type by file extension.
std::string_view contentTypeFor(std::string_view path);

// Serves one file: content type (unless already set), Last-Modified and If-Modified-Since,
// ETag and If-None-Match when the file has a tag, the compressed form the client takes (with
// Vary), single byte ranges of the plain bytes (with If-Range), HEAD.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const WebFile& f);
// The same for bytes that go away when the handler returns (a file read for this request).
void serveContentCopy(ResponseWriter& w, const Request& r, std::string_view name, const WebFile& f);

// The single-page application, for every path nothing else answers: an existing file as it
// is, index.html for the rest (client-side routes), the web-app-not-built answer when
// `files` is null or empty.
void serveApp(ResponseWriter& w, const Request& r, const WebFiles* files);

}  // namespace hp::server
