#pragma once
// Recognising the game: its window full screen in front, one of its windows in front, and
// whether any of its processes still runs. A game is known by its install folder: every
// process whose executable lies under that folder belongs to it, except well-known launcher,
// browser and desktop-shell programs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace hp::platform {

// The game's process as found in front, and its install folder in normal form (may be empty).
struct gameProc {
  std::uint32_t PID = 0;
  std::string Dir;
  bool operator==(const gameProc&) const = default;
};

// ---- the system's part -----------------------------------------------------------------------

struct ForegroundWindow {
  std::uint32_t pid = 0;    // 0 when unknown
  bool fullscreen = false;  // covers its whole monitor and is not minimised (when asked)
};

// Questions about the window in front. Not safe for concurrent use: each user keeps its own.
class ForegroundQuery {
 public:
  static Result<std::unique_ptr<ForegroundQuery>> open();
  virtual ~ForegroundQuery() = default;
  // The window in front; nullopt when there is none (or it is already gone).
  virtual std::optional<ForegroundWindow> active(bool checkFullscreen) = 0;
};

// The full path of a process's executable; empty when it can't be read.
std::string ProcessPath(std::uint32_t pid);
bool ProcessAlive(std::uint32_t pid);
// Every process id; nullopt when the list can't be taken.
std::optional<std::vector<std::uint32_t>> ListProcesses();
std::uint32_t CurrentProcessId();

// ---- portable rules ----------------------------------------------------------------------------

// The normal form of a folder: cleaned (doubled separators, "." and resolvable ".." removed),
// trailing separators trimmed, one separator appended. Windows paths (drive letters,
// backslashes) become lower-case with backslashes: "D:/Games/Chess/" → "d:\games\chess\".
// POSIX paths keep their case, as their file system does: "/srv//Games/" → "/srv/Games/".
// Empty stays empty.
std::string normDir(std::string_view path);

// The last element of a path with either kind of separator.
std::string_view fileName(std::string_view path);

// Whether the program at `exePath` is part of the game installed in `dir` (normal form):
// never for the excluded launcher, browser and shell programs; always when `dir` is empty.
bool belongsToGame(std::string_view exePath, std::string_view dir);

// Waits, looking every 300 ms, until a window of the game covers its monitor in front.
// Fails only when `ctx` ends (with its error).
Result<gameProc> WaitForGame(const Context& ctx, std::string_view title, std::string_view installDir,
                             const Logger& log);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
// A test, cheap enough for every input message: is one of the game's windows in front? The
// answer is kept for 150 ms. Safe to call from any thread.
std::function<bool()> GameInFront(std::string_view installDir, SteadyNow now = {});

// Whether the game still runs: some process under its folder (or, with no folder, the
// process itself). When the process list can't be taken it is assumed to run.
bool GameRunning(const gameProc& game);

}  // namespace hp::platform
