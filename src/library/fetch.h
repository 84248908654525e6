#pragma once
// The one outbound GET of the library: pictures from the stores' image hosts and the
// stores' public JSON. Errors are sorted into those worth trying again later (the network,
// an overloaded server) and those that will never change (wrapping ErrNotAvailable).

#include <chrono>
#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace hp::library {

struct HttpOptions {
  std::string userAgent = "hearthplay";
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::string rootsPEM;  // when set, trusted instead of the system's roots (local test servers)
};

struct HttpReply {
  std::string contentType;
  std::string body;
  bool truncated = false;  // the body went past the limit and the rest was not read
};

// GET over https (also after redirects). Only status 200 is a reply; its body is read up to
// maxBody + 1 bytes so the caller can tell a body at the limit from a longer one.
Result<HttpReply> httpGet(const Context& ctx, const HttpOptions& opts, const std::string& url, std::size_t maxBody);

}  // namespace hp::library
