#pragma once
// The audit record of a change an endpoint made.

#include <cstdint>
#include <string_view>

#include "auth/auth.h"
#include "core/context.h"
#include "server/frame.h"

namespace hp::server {

class AuditTrail {
 public:
  // `bg` outlives requests: a change that has happened is recorded whether or not the
  // browser still waits.
  AuditTrail(auth::Service& auth, Context bg) : auth_(auth), bg_(std::move(bg)) {}

  // As the signed-in person's change.
  void record(const Request& r, std::string_view event, std::string_view detail) const {
    const auto* u = userFrom(r);
    record(u ? u->ID : 0, event, detail);
  }
  void record(std::int64_t userID, std::string_view event, std::string_view detail) const {
    auth_.audit(bg_, userID, event, detail);
  }

 private:
  auth::Service& auth_;
  Context bg_;
};

}  // namespace hp::server
