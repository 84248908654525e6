#pragma once
// The system's side of a per-user install: where this user's programs and their settings
// live, the program's own path, the entries that put an installed program in the desktop's
// menu and start it at sign-in, and removing the program's folder once it has exited.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace hp::platform {

// The folders a per-user install goes under. Windows: the local and the roaming application
// data folders. Linux: $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else
// ~/.config). Empty when the system says nothing usable.
struct UserFolders {
  std::filesystem::path programs;
  std::filesystem::path settings;
};
UserFolders CurrentUserFolders();

// The path of the running program's file; empty when the system can't say.
std::filesystem::path RunningExecutable();

// What the desktop is told about an installed program.
struct ProgramEntry {
  std::string name;         // "Hearthplay"
  std::string description;  // one line
  std::string version;
  std::filesystem::path exe;
  std::filesystem::path installDir;
  std::vector<std::string> uninstallArgs;  // added to exe to remove the program
  std::vector<std::string> signInArgs;     // added to exe when it starts at sign-in
};

// The program's entry in the desktop's menu at `where`. Where the system keeps no list of
// installed programs of its own (Linux), the menu entry is that record: it carries the
// version and the uninstall command.
Result<void> WriteMenuEntry(const std::filesystem::path& where, const ProgramEntry& e);
// Starts the program at sign-in through the entry at `where`.
Result<void> WriteSignInEntry(const std::filesystem::path& where, const ProgramEntry& e);
// Removes an entry written by the two above; one that isn't there is no failure.
Result<void> RemoveEntry(const std::filesystem::path& where);

// Removes `paths` with everything in them once this process has exited (or, should it
// still run by then, after 30 seconds), from a helper that outlives this process. No shell
// reads the paths. Does not wait for the helper.
Result<void> RemoveAfterExit(const std::vector<std::filesystem::path>& paths);

// Windows' form of that helper, as plain data: the command interpreter's line that waits
// about two seconds (three echo requests to loopback, one a second) and then removes each
// of `paths` (absolute). The interpreter reads the paths, so one it would read as more than
// a name is refused: a double quote would end the quoting, a percent sign could name a
// variable, a line break would end the command.
Result<std::string> removalCommandLine(const std::vector<std::string>& paths);

}  // namespace hp::platform
