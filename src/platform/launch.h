#pragma once
// Starting a game the way its store client expects: through the client's link, or by
// running its program. Started programs are detached (a session of their own, no handles of
// ours) so they outlive this program and never hold its sockets.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::platform {

// How a game is started (the library's launch record, without its description).
struct LaunchCommand {
  std::string URI;   // a store client's link; used when not empty
  std::string Exe;   // else this program
  std::vector<std::string> Args;
  std::string WorkDir;  // empty: the program's own folder
};

// Opens the link, or starts the program unless a program of the same file name already runs
// (the game does already; the GOG Galaxy client is the exception, as its arguments tell the
// running client which game to start). Does not wait for the game.
Result<void> Launch(const LaunchCommand& cmd);

// Whether a process whose executable file name equals `name` (ignoring case) runs.
bool isRunning(std::string_view name);

// ---- the system's part -----------------------------------------------------------------------

// Hands the link to the desktop's handler for its scheme; does not wait for the handler.
Result<void> OpenURI(const std::string& uri);
// Starts the program detached, in `dir`; fails when it can't be started (missing, not
// executable, bad folder). Does not wait for it.
Result<void> StartDetached(const std::string& exe, const std::vector<std::string>& args, const std::string& dir);

}  // namespace hp::platform
