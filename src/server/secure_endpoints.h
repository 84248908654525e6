#pragma once
// The secure address as the web app sees it: its status for everyone signed in, and the
// admin's switch.

#include <span>

#include "server/audit.h"
#include "server/endpoint_group.h"
#include "server/frame.h"

namespace hp::server {

inline constexpr std::string_view SecureUnavailableText = "the secure address isn't available on this PC";

class SecureEndpoints final : public RoutesOf<SecureEndpoints> {
 public:
  // `secure` none: the status is empty and the switch answers 409.
  SecureEndpoints(Frame& frame, AuditTrail audit, SecureAddress* secure);

  static std::span<const Route<SecureEndpoints>> Routes();

 private:
  void handleSecureStatus(ResponseWriter& w, Request& r);
  void handleSecureEnable(ResponseWriter& w, Request& r);
  nlohmann::json answer() const;

  Frame& frame_;
  AuditTrail audit_;
  SecureAddress* secure_;
};

}  // namespace hp::server
