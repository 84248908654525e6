#pragma once
// Software from the system's own package source (its package service), for the components
// streaming needs where the system provides them. The service asks the person at the PC for
// permission itself.

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace hp::platform {

// No package service can be reached: the caller tells the person how to install by hand.
inline const Error ErrNoPackageService = Error::fixed("this PC has no package service Hearthplay can ask");

struct PackageService {
  // Where to reach the service; empty: where the system keeps it.
  std::string address;
};

// The service is there to be asked.
bool PackageServiceAvailable(const PackageService& where = {});

// Installs the package `name` unless it is installed already. `percent` is called with 0 to
// 100 whenever the service reports progress. Ending ctx cancels the installation.
Result<void> InstallSystemPackage(const Context& ctx, const std::string& name, const std::function<void(int)>& percent,
                                  const PackageService& where = {});

}  // namespace hp::platform
