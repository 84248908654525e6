#pragma once
// Household and devices: profiles and PIN sign-in on trusted devices, and an admin's limits,
// PINs and trusted devices.

#include <span>

#include "auth/auth.h"
#include "server/account_endpoints.h"
#include "server/endpoint_group.h"
#include "server/frame.h"

namespace hp::server {

class HouseholdEndpoints final : public RoutesOf<HouseholdEndpoints> {
 public:
  // PIN sign-in ends like any other sign-in, through `signIn`.
  HouseholdEndpoints(Frame& frame, auth::Service& auth, AccountEndpoints& signIn);

  static std::span<const Route<HouseholdEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

 private:
  // The request carries the cookie of a device an admin trusted.
  bool deviceTrusted(const Request& r);

  void handleProfilesHousehold(ResponseWriter& w, Request& r);
  void handleLoginPIN(ResponseWriter& w, Request& r);
  void handleLimitsList(ResponseWriter& w, Request& r);
  void handleSetLimits(ResponseWriter& w, Request& r);
  void handleSetPIN(ResponseWriter& w, Request& r);
  void handleDevicesList(ResponseWriter& w, Request& r);
  void handleTrustDevice(ResponseWriter& w, Request& r);
  void handleRemoveDevice(ResponseWriter& w, Request& r);

  Frame& frame_;
  auth::Service& auth_;
  AccountEndpoints& signIn_;
};

}  // namespace hp::server
