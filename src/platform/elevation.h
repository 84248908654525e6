#pragma once
// Running one short step with administrator rights. The program never runs elevated as a
// whole: a copy of it is started through the system's permission prompt (Windows' elevation
// prompt, polkit's pkexec on Linux), does its step and exits.
//
// The system tools an elevated step runs come from the system's own folders, never from the
// search path. HEARTHPLAY_SYSTEM_DIR, when set, is put in front of those folders (and of
// the system folders the step changes): the tests' stand-in system. The prompts clear the
// environment, so only whoever already starts the step as administrator can set it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace hp::platform {

// The person said no at the permission prompt (or closed it).
inline const Error ErrElevationDeclined = Error::fixed("administrator permission was declined");

// Starts `exe` with `args` through the permission prompt and waits up to `wait` for it to
// end. The step's own output goes into `log`. Errors: ErrElevationDeclined;
// "the administrator step didn't finish in time" (it keeps running: nothing ends it);
// "start the administrator step: ..." when the prompt can't be shown; "the administrator
// step failed: ..." when it ended with a failure.
Result<void> RunElevated(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         std::chrono::milliseconds wait, const Logger& log);

// This process runs with administrator rights.
bool RunningElevated();

// The system tool `name` from the system's own folders; empty when none has it. Where the
// system keeps a tool in a folder of its own below them, `name` is that path, made of plain
// names joined by the system's separator (never "..", a root or a drive).
std::filesystem::path SystemTool(std::string_view name);
// A system folder (an absolute path such as "/etc/udev/rules.d"), under the stand-in system
// when there is one.
std::filesystem::path SystemPath(const std::filesystem::path& path);

// A new folder that only administrators (and the system) can change, for files an elevated
// step checks and then runs: nobody else can replace them in between. The caller removes it.
Result<std::filesystem::path> AdminOnlyDir();

}  // namespace hp::platform
