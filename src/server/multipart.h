#pragma once
// multipart/form-data bodies (RFC 7578 over RFC 2046), read strictly: the browser's upload
// form is the only sender, so anything it would not produce is refused rather than guessed at.
// Part file names are never looked at.

#include <string>
#include <string_view>

#include "core/error.h"

namespace hp::server {

// The boundary of a "multipart/form-data" Content-Type (quoted or not); an error when the
// type is another or the boundary is missing or not one RFC 2046 allows.
Result<std::string> multipartBoundary(std::string_view contentType);

// The content of the first part whose Content-Disposition is form-data with that name. The
// whole body must be well formed, up to its closing delimiter; the answer points into `body`.
Result<std::string_view> formPart(std::string_view body, std::string_view boundary, std::string_view name);

}  // namespace hp::server
