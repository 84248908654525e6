#pragma once
// How an endpoint group plugs into the frame (frame.h). A group is a class that owns its own
// state and answers a set of routes; each route is a row: the pattern, the guards, the
// handler and the body cap. The frame wraps every handler in the guards its row names,
// caps its body, and answers service errors through one table, to which a group may add
// the errors only its own services raise.
//
// The usual shape is a fixed table of the group's own member functions:
//
//   class IconEndpoints final : public RoutesOf<IconEndpoints> {
//    public:
//     explicit IconEndpoints(Frame& frame);
//     static std::span<const Route<IconEndpoints>> Routes();
//
//    private:
//     void handleIcon(ResponseWriter& w, Request& r);
//   };
//
//   std::span<const Route<IconEndpoints>> IconEndpoints::Routes() {
//     static constexpr Route<IconEndpoints> rows[] = {
//         {"GET /icon/{name}", "", &IconEndpoints::handleIcon},
//     };
//     return rows;
//   }
//
// and then, in server.cpp, one line that builds it (with the services it needs) and one
// that declares its rows for the body caps the listener reads with before routing.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/error_table.h"
#include "server/http.h"

namespace hp::server {

// Body caps: the values the column takes. Reading past a cap fails with ErrBodyTooLarge.
inline constexpr std::size_t kJSONBodyCapBytes = 16 * 1024;  // every API request unless its row says more
// A stream offer with every ICE candidate; a person's preferences with their own style sheet.
inline constexpr std::size_t kLargeJSONBodyCapBytes = 64 * 1024;
// 10.5 MiB: a picture at the library's 10 MB limit with its form wrapping.
inline constexpr std::size_t kPictureUploadBodyCapBytes = 11010048;

// A route whose answers carry a secret (a token, a code, a challenge) next to text the
// requester chose. Its answers are never compressed: a page elsewhere that can make a
// browser send chosen text to it and watch how long the answers are could otherwise read
// the secret a character at a time by the way the text compresses against it.
struct SecretAnswer {};
inline constexpr SecretAnswer kSecretAnswer{};

// One row of the route table, its handler bound to the group that answers it.
struct RouteRow {
  // "METHOD /path/{wildcard}": a wildcard matches one segment, a GET also answers HEAD.
  std::string pattern;
  // Outermost first: S signed in, A admin only (always after S), R rate limited as a sign-in,
  // L rate limited as a look-up of a link's token (a budget of its own). "SR" counts only
  // signed-in attempts against the limiter, "RS" every attempt. "" is open to anyone.
  std::string guards;
  Handler handler;
  std::size_t bodyCapBytes = kJSONBodyCapBytes;
  bool secretAnswer = false;  // see SecretAnswer
};

class EndpointGroup {
 public:
  virtual ~EndpointGroup() = default;
  // The group's rows. Asked once, when the frame adds the group; the handlers may hold
  // `this`, so the group lives as long as any handler the frame made.
  virtual std::vector<RouteRow> routes() = 0;
  // The service errors the group's endpoints answer beyond the frame's own rows. A row may
  // repeat what another group says about the same error, never contradict it.
  virtual std::span<const ErrorAnswer> errorAnswers() const { return {}; }
};

// A row of a group's fixed table: like RouteRow, with the handler a member of the group.
// {pattern, guards, handler}, then optionally the body cap, kSecretAnswer, or both.
template <typename G>
struct Route {
  using Member = void (G::*)(ResponseWriter&, Request&);
  constexpr Route(std::string_view p, std::string_view g, Member h, std::size_t cap = kJSONBodyCapBytes)
      : pattern(p), guards(g), handler(h), bodyCapBytes(cap) {}
  constexpr Route(std::string_view p, std::string_view g, Member h, SecretAnswer)
      : pattern(p), guards(g), handler(h), secretAnswer(true) {}
  constexpr Route(std::string_view p, std::string_view g, Member h, std::size_t cap, SecretAnswer)
      : pattern(p), guards(g), handler(h), bodyCapBytes(cap), secretAnswer(true) {}

  std::string_view pattern;
  std::string_view guards;
  Member handler;
  std::size_t bodyCapBytes = kJSONBodyCapBytes;
  bool secretAnswer = false;
};

// A group whose rows are the fixed table `G::Routes()` (see the top of this file). The table
// is known without a group, so the body caps can be read before any service exists.
template <typename G>
class RoutesOf : public EndpointGroup {
 public:
  std::vector<RouteRow> routes() final {
    std::vector<RouteRow> rows;
    for (const Route<G>& row : G::Routes()) {
      auto* self = static_cast<G*>(this);
      rows.push_back(RouteRow{.pattern = std::string(row.pattern),
                              .guards = std::string(row.guards),
                              .handler = [self, h = row.handler](ResponseWriter& w, Request& r) { (self->*h)(w, r); },
                              .bodyCapBytes = row.bodyCapBytes,
                              .secretAnswer = row.secretAnswer});
    }
    return rows;
  }
};

}  // namespace hp::server
