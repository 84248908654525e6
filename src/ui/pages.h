#pragma once
// The two pages the PC shows: the status window and the install/uninstall page. Each is one
// HTML document with its style and script inside and nothing fetched from anywhere; the
// page reaches the program only through the functions the window binds into it.

#include <string_view>

namespace hp::ui {

std::string_view StatusPage();
std::string_view SetupPage();

// The line run before the setup page's own script: which of the two it is.
inline constexpr std::string_view SetupModeScriptInstall = "window.setupMode = 'install'";
inline constexpr std::string_view SetupModeScriptUninstall = "window.setupMode = 'uninstall'";

}  // namespace hp::ui
