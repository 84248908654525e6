/*
 * Finds the running executable and tests whether the current user could put another file in its
 * place.
 */
#include <unistd.h>

#include <system_error>

#include "platform/program_file.h"

namespace hp::platform {

std::filesystem::path RunningProgram() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

bool UserMayReplace(const std::filesystem::path& file) {
  if (file.empty()) return false;
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  // Swapping a file by rename needs write and search rights on its folder.
  return ::access(file.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace hp::platform
