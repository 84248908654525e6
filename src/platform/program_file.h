#pragma once
// The running program's own file, for replacing it with a newer one.

#include <filesystem>

namespace hp::platform {

// The file this process was started from, links resolved; empty when the system can't say.
std::filesystem::path RunningProgram();

// The current user may replace `file` in place: write it, and create and rename files in its
// folder.
bool UserMayReplace(const std::filesystem::path& file);

}  // namespace hp::platform
