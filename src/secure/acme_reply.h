#pragma once
// Readers of the authority's JSON replies. Members this program does not use are ignored (the
// protocol lets the authority add some); those it uses must have the right JSON type, and a
// required one that is missing is an error naming it.

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "secure/acme.h"

namespace hp::secure {

// Bodies beyond these sizes are refused before they are parsed.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
inline constexpr std::size_t kMaxChainBytes = 256 * 1024;

Result<Directory> parseDirectory(std::string_view body);
Result<Order> parseOrder(std::string_view body);
Result<Authorization> parseAuthorization(std::string_view body);
Result<Challenge> parseChallenge(std::string_view body);
Result<Problem> parseProblem(std::string_view body);

// Retry-After as whole seconds or an HTTP date; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, TimePoint now);

}  // namespace hp::secure
