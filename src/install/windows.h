#pragma once
// What the Windows install writes and runs, as data: the registry values, the Start Menu
// shortcut's PowerShell script, the driver installer's attempts and the elevation request.
// The Windows platform code hands these to the system; here they are built and tested on any
// system. (The firewall tool's arguments are the platform's own: platform/system_setup.h.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/user_registry.h"

namespace hp::install::windows {

inline constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kUninstallKey = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Hearthplay)";

// Values of one key under HKEY_CURRENT_USER: texts (REG_SZ) then numbers (REG_DWORD).
using RegistryValues = platform::RegistryValues;

// "Hearthplay" = the quoted program and "--background".
RegistryValues RunValues(std::string_view exe);
// The Apps & Features entry. `exeBytes`: the installed program's size, none when unknown.
RegistryValues UninstallValues(std::string_view version, std::string_view installDir, std::string_view exe,
                               std::optional<std::uintmax_t> exeBytes);

// A PowerShell command that makes the Start Menu shortcut; every value single-quoted.
std::string ShortcutScript(std::string_view shortcut, std::string_view exe);
// powershell.exe's arguments to run that script without a window.
std::vector<std::string> shortcutCommand(std::string_view script);

// PowerShell, below the system's tool folder.
inline constexpr std::string_view kPowerShell = R"(WindowsPowerShell\v1.0\powershell.exe)";

// The quiet attempts of the driver installer, in order, and the exit code that still means
// success (a restart is wanted).
std::vector<std::vector<std::string>> driverAttempts();
inline constexpr int kRestartRequired = 3010;
// An installer's exit code that counts as installed. (Only Windows has codes this wide.)
constexpr bool installerSucceeded(long code) { return code == 0 || code == kRestartRequired; }

// The elevated copy's argument text: "--elevated-setup", then ` --driver "<path>"`.
std::string elevatedArgText(std::string_view driver);

}  // namespace hp::install::windows
