#pragma once
// What the web frame needs from the account service: the signed-in person and session
// behind a session cookie. The account service is the one real implementation; the frame
// keeps this small interface so its own tests can stand in for it.

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "core/context.h"
#include "core/error.h"

namespace hp::server {

inline const Error& ErrNotSignedIn = auth::ErrNotSignedIn;

using User = auth::User;
using Session = auth::Session;
using SignedIn = auth::SignedIn;

class SessionLookup {
 public:
  virtual ~SessionLookup() = default;
  // The user and session of a session token; ErrNotSignedIn (possibly wrapped) when the
  // token is unknown or expired.
  virtual Result<SignedIn> SessionUser(const Context& ctx, const std::string& token) = 0;
};

}  // namespace hp::server
