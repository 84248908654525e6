#pragma once
// What the web frame needs from the account service: the signed-in person and session
// behind a session cookie. The account service implements SessionLookup.

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace hp::server {

inline const Error ErrNotSignedIn = Error::fixed("not signed in");

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Role;  // "admin", "member", "restricted"
  std::string Color;
};

struct Session {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Device;  // device label
  TimePoint CreatedAt{};
  TimePoint LastSeen{};
  TimePoint ExpiresAt{};
};

struct SignedIn {
  User user;
  Session session;
};

class SessionLookup {
 public:
  virtual ~SessionLookup() = default;
  // The user and session of a session token; ErrNotSignedIn (possibly wrapped) when the
  // token is unknown or expired.
  virtual Result<SignedIn> SessionUser(const Context& ctx, const std::string& token) = 0;
};

}  // namespace hp::server
