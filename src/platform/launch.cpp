/*
 * Starts a game from its launch record: a link wins over a program, and a program already running
 * under the same file name counts as success.
 */
#include "platform/launch.h"

#include <algorithm>

#include "core/text.h"
#include "platform/foreground.h"

namespace hp::platform {
namespace {

std::string folderOf(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  // "/game" has its separator at 0, so one character is kept and the folder is "/".
  if (at == std::string_view::npos) return {};
  return std::string(path.substr(0, at == 0 ? 1 : at));
}

}  // namespace

bool isRunning(std::string_view name) {
  auto pids = ListProcesses();
  // An unreadable process list counts as not running.
  if (!pids) return false;
  for (auto pid : *pids) {
    const std::string path = ProcessPath(pid);
    if (!path.empty() && equalFold(fileName(path), name)) return true;
  }
  return false;
}

Result<void> Launch(const LaunchCommand& cmd) {
  if (!cmd.URI.empty()) return OpenURI(cmd.URI);
  if (cmd.Exe.empty()) return fail("this game has no way to start it");
  const std::string_view name = fileName(cmd.Exe);
  if (!equalFold(name, "GalaxyClient.exe") && isRunning(name)) return ok();
  return StartDetached(cmd.Exe, cmd.Args, cmd.WorkDir.empty() ? folderOf(cmd.Exe) : cmd.WorkDir);
}

}  // namespace hp::platform
