#pragma once
// The second step of a password sign-in (one-time codes and recovery codes), signing in with
// a passkey, and the signed-in person's own codes and passkeys: setting codes up with a QR
// picture, turning them off, and adding, renaming and removing passkeys.

#include <optional>
#include <span>
#include <string>

#include "auth/auth.h"
#include "server/account_endpoints.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "settings/settings.h"

namespace hp::server {

// The name authenticator apps show next to the codes.
inline constexpr std::string_view TOTPIssuer = "Hearthplay";

class SecondFactorEndpoints final : public RoutesOf<SecondFactorEndpoints> {
 public:
  struct Options {
    settings::Service* settings = nullptr;  // none: the name is "hearthplay"
    std::string secureDomain;               // parent domain of secure names, for the refusal text
  };
  SecondFactorEndpoints(Frame& frame, auth::Service& auth, AccountEndpoints& accounts, Options opts);

  static std::span<const Route<SecondFactorEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

  // The relying party of a passkey request: only over TLS to a DNS name. Writes the refusal
  // and gives nullopt otherwise.
  std::optional<auth::RelyingParty> relyingParty(ResponseWriter& w, const Request& r) const;

 private:
  void handleLoginCode(ResponseWriter& w, Request& r);
  void handleLoginPasskeyBegin(ResponseWriter& w, Request& r);
  void handleLoginPasskeyFinish(ResponseWriter& w, Request& r);
  void handleTOTPState(ResponseWriter& w, Request& r);
  void handleTOTPSetup(ResponseWriter& w, Request& r);
  void handleTOTPQR(ResponseWriter& w, Request& r);
  void handleTOTPEnable(ResponseWriter& w, Request& r);
  void handleTOTPDisable(ResponseWriter& w, Request& r);
  void handlePasskeys(ResponseWriter& w, Request& r);
  void handlePasskeyBegin(ResponseWriter& w, Request& r);
  void handlePasskeyFinish(ResponseWriter& w, Request& r);
  void handlePasskeyRename(ResponseWriter& w, Request& r);
  void handlePasskeyDelete(ResponseWriter& w, Request& r);

  Frame& frame_;
  auth::Service& auth_;
  AccountEndpoints& accounts_;
  Options opts_;
};

}  // namespace hp::server
