#pragma once
// The roles besides the server: installer, uninstaller and the elevated setup.

#include "cmd/options.h"
#include "cmd/run.h"
#include "platform/desktop.h"

namespace hp::cmd {

// Offers to install this copy (the setup page, else a box, else a terminal question),
// installs it and starts the installed copy with --first-run.
RunOutcome runInstaller(const Options& o, platform::DesktopOpener openDesktop);
// Asks, then removes the installed program (and the data, when the person says so).
RunOutcome runUninstall(const Options& o, platform::DesktopOpener openDesktop);
// The elevated copy's work; it always exits 0, its outcome is in its log (standard error,
// which the copy that asked for it reads into its own log).
RunOutcome runElevated(const Options& o);

}  // namespace hp::cmd
