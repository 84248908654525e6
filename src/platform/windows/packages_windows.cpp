// Windows has no package service Hearthplay installs FFmpeg through: the program downloads
// its own pinned build instead, and the page says so.
#include "platform/packages.h"

namespace hp::platform {

bool PackageServiceAvailable(const PackageService&) { return false; }

Result<void> InstallSystemPackage(const Context&, const std::string&, const std::function<void(int)>&,
                                  const PackageService&) {
  return fail(ErrNoPackageService);
}

}  // namespace hp::platform
