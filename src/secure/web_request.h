#pragma once
// Private to the secure module: one HTTP request over libcurl with the module's HttpClient
// settings, the reply's body read up to a cap.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "secure/secure.h"

namespace hp::secure {

struct WebRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
};

struct WebReply {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("" when the server sent none)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;    // at most the cap
  // The first value of a header, letter case aside; "" when absent.
  std::string header(std::string_view name) const;
};

// Sends the request (http or https, no redirects followed). A transport failure, including
// the client's time limit, is an error with curl's words; ctx's end is ctx's error. Any
// status is a reply; its body beyond `maxBody` bytes is not read.
Result<WebReply> sendRequest(const Context& ctx, const HttpClient& client, const WebRequest& req, std::size_t maxBody);

// "404 Not Found": the code with the server's reason phrase, or the usual one when it sent none.
std::string statusText(long status, std::string_view reason);

}  // namespace hp::secure
