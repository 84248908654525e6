#pragma once
// Installing the program for the person signed in, removing it again, and the short step
// that needs administrator rights (firewall rules, the controller device or driver).
//
// The installer copies the running program into the per-user install folder, adds it to
// the desktop's menu (which on Linux is also the installed-programs record, with the version
// and the uninstall command) and to the programs started at sign-in, then has an elevated
// copy of the installed program allow it through the firewall. The uninstaller undoes all
// of it and removes the program folder once it has exited.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/elevation.h"
#include "platform/installation.h"
#include "platform/instance.h"
#include "platform/system_setup.h"

namespace hp::install {

// Which system's install layout and path rules apply.
enum class Layout { Linux, Windows };
#ifdef _WIN32
inline constexpr Layout kThisLayout = Layout::Windows;
#else
inline constexpr Layout kThisLayout = Layout::Linux;
#endif

// Where an install lives. Windows: the install folder under the local application data
// folder's Programs, hearthplay.exe, and the Start Menu shortcut (the sign-in start is a
// registry value there). Linux: ~/.local/share/Hearthplay/bin/hearthplay, a desktop entry in
// ~/.local/share/applications and one in ~/.config/autostart.
struct Paths {
  std::filesystem::path dir;
  std::filesystem::path exe;
  std::filesystem::path menuEntry;
  std::filesystem::path signInEntry;  // empty on Windows
};
Paths PathsFor(const platform::UserFolders& folders, Layout layout = kThisLayout);
// For the signed-in person, from the environment.
Paths Current();

// The running program is the installed one. Windows compares without regard to case or
// slash direction; Linux paths are compared as they are, once links are resolved.
bool IsInstalled(const std::filesystem::path& running, const std::filesystem::path& installedExe,
                 Layout layout = kThisLayout);
bool Installed();

inline constexpr std::string_view kProgramName = "Hearthplay";
inline constexpr std::string_view kDescription = "Stream your games to any device at home";

// How the install or uninstall goes, for the setup page (or the boxes and questions that
// take its place). Safe between the worker and the page's thread.
struct JobState {
  std::string Step;
  std::string Note;  // notes so far, one per line
  bool Done = false;
  std::string Error;
};
class Job {
 public:
  void step(std::string text);
  void note(std::string_view text);
  void finish(const Result<void>& r);
  JobState status() const;

 private:
  mutable std::mutex mu_;
  JobState s_;
};

using Progress = std::function<void(const std::string&)>;

struct InstallOptions {
  std::string version;
  Logger log;
  Progress progress;  // may be empty
  Paths paths = Current();
  std::filesystem::path running = platform::RunningExecutable();
  platform::InstancePlace instance;
  std::chrono::milliseconds quitWait = std::chrono::seconds(15);
};
// Closes a running copy, copies the program, adds the menu entry and the sign-in start.
// Each step is logged ("install: " + its text) and passed to `progress` before it runs.
Result<void> Install(const InstallOptions& o);

// Replaces `destination` with a copy of `source` so that it is never half written: the
// copy goes to destination + ".new", the old file steps aside to ".old" for the swap.
Result<void> copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Starts the program detached and lets it go.
Result<void> Launch(const std::filesystem::path& exe, const std::vector<std::string>& args);

// ---- the administrator step ----

inline const Error& ErrElevationDeclined = platform::ErrElevationDeclined;

// The caller's waits for the elevated copy.
inline constexpr auto kInstallElevationWait = std::chrono::seconds(600);
inline constexpr auto kUninstallElevationWait = std::chrono::seconds(60);

// The elevated copy's arguments: "--elevated-setup", then "--driver" and the installer's
// path when there is one.
std::vector<std::string> elevatedArgs(const std::filesystem::path& driver = {});
inline const std::vector<std::string> kRemoveFirewallArgs = {"--elevated-setup", "--remove-firewall"};

// Runs the installed program elevated with `args` (platform::RunElevated).
using Elevate = std::function<Result<void>(const std::vector<std::string>& args, std::chrono::milliseconds wait)>;
Elevate elevateInstalled(const Logger& log);

// Says whether a downloaded controller driver installer is the expected file; an error
// (with the reason) when it is not.
using Verify = std::function<Result<void>(const std::filesystem::path&)>;

// The installer's whole work after the person said yes: Install, the controller driver (when
// `downloadDriver` is given) and the administrator step. Only a failed Install fails it;
// the rest ends up as notes.
struct PerformOptions {
  InstallOptions install;
  Elevate elevate;
  // Downloads the controller driver installer into the data folder; none where the system
  // has its driver already (Linux: uinput).
  std::function<Result<std::filesystem::path>(const Context&)> downloadDriver;
};
Result<void> performInstall(const PerformOptions& o, Job& job);

// The firewall rules of the server: its HTTP and HTTPS ports, and the UDP ports its
// WebRTC peers get from the system.
platform::FirewallRules serverFirewallRules(const std::filesystem::path& exe);

// What the elevated copy does: firewall rules for the installed program, the controller
// device, and (when given) the driver installer, checked before it runs. Errors are joined,
// one per line.
struct ElevatedOptions {
  std::filesystem::path exe = Current().exe;  // the installed program, not the running one
  std::filesystem::path driver;
  Verify verify;
  Logger log;
};
Result<void> ElevatedSetup(const ElevatedOptions& o);
Result<void> RemoveFirewallRules(const std::filesystem::path& exe, const Logger& log);

// Runs the driver installer only from an admin-only copy, and only when `verify` accepts
// that copy; the copy's folder is removed on every way out. Without a `verify` nothing runs.
Result<void> installDriverSafely(const std::filesystem::path& driver, const Verify& verify, const Logger& log);
// The quiet installer attempts in order; success, or exit code 3010, ends them.
Result<void> InstallDriverQuietly(const std::filesystem::path& installer, const Logger& log);
// A new file with the source's contents that fails when `destination` exists already.
Result<void> copyExclusive(const std::filesystem::path& source, const std::filesystem::path& destination);

// ---- uninstall ----

struct UninstallOptions {
  bool deleteData = false;
  std::filesystem::path dataDir;
  // Gives back the secure address; may be empty.
  std::function<Result<void>(const Context&)> release;
  Logger log;
  Elevate elevate;  // may be empty: the firewall rules stay
  Paths paths = Current();
  platform::InstancePlace instance;
  std::chrono::milliseconds quitWait = std::chrono::seconds(20);
  std::chrono::milliseconds releaseWait = std::chrono::seconds(15);
};
// Takes the instance lock (asking a running copy to quit first), releases the secure
// address, removes the entries and the firewall rules, the data when asked, and finally the
// program folder once this process has exited. The lock is returned: holding it until the
// process ends keeps a server from starting while the files go.
Result<std::unique_ptr<platform::InstanceLock>> Uninstall(const UninstallOptions& o);

// The uninstaller's note on what stays (Windows: the driver; Linux leaves only the uinput
// rule, which nothing else notices: no note).
std::string_view driverLeftNote(Layout layout = kThisLayout);

}  // namespace hp::install
