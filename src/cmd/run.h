#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "platform/desktop.h"

namespace hp::cmd {

// What the process ends with: an error for main to show (exit 1), or an exit code.
struct RunOutcome {
  int exitCode = 0;
  std::optional<Error> err;
  // Where main may show a box: not -headless, and a desktop to show it on.
  bool boxes = false;
};

// `openDesktop` makes the desktop the window and tray live on; without one (or when it finds
// no display) the program runs as with -headless.
RunOutcome run(const std::vector<std::string>& args, platform::DesktopOpener openDesktop = nullptr);

struct OpenedLog {
  Logger log;
  std::filesystem::path path;
};
inline constexpr std::uintmax_t LogRotateBytes = 5 * 1024 * 1024;

// Opens hearthplay.log in `folder`. A file over `rotateBytes` is moved to ".1" (replacing an
// older one) first, and again whenever it passes that size while the program runs.
Result<OpenedLog> openLog(const std::filesystem::path& folder, std::uintmax_t rotateBytes = LogRotateBytes);

}  // namespace hp::cmd
