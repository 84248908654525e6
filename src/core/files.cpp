/*
 * Creates a private temporary folder under a random name and removes it with its contents when the
 * owning object is destroyed.
 */
#include "core/files.h"

#include "core/random.h"

namespace hp {

Result<TempDir> TempDir::Make(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return failf("temporary folder: {}", ec.message());
  // create_directory fails on a name that exists, so a folder is never shared by accident.
  for (int attempt = 0; attempt < 16; ++attempt) {
    HP_TRY(std::string suffix, randomToken(9));
    const fs::path p = base / (std::string(prefix) + suffix);
    if (fs::create_directory(p, ec)) {
      // Takes ownership before the permissions are set, so the error return below also removes the
      // folder.
      TempDir dir(p);
      fs::permissions(p, kOwnerOnlyDir, ec);
      if (ec) return failf("temporary folder {}: {}", p.string(), ec.message());
      return dir;
    }
    // A folder that already has this name gives false without an error, and only then is another
    // name tried.
    if (ec) return failf("temporary folder {}: {}", p.string(), ec.message());
  }
  return fail("temporary folder: no free name");
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace hp
