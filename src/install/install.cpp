/*
 * Puts the program into a per-user folder, registers it with the desktop and takes it all out
 * again. PathsFor decides every location, and Install, Uninstall and the path comparison work from
 * those paths. performInstall is the outer flow: it runs Install, then an optional driver
 * download, then the administrator step, and reports through a Job that a worker writes and a page
 * reads under one mutex. Order matters throughout: a running copy must let go of the instance lock
 * before its files change, the elevated step runs the installed program and so follows the copy,
 * and Uninstall leaves the program folder until last.
 */
#include "install/install.h"

#include <fstream>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "install/windows.h"
#include "platform/elevation.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/user_registry.h"

namespace hp::install {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only joins paths and touches no disk, so either layout can be worked out on either system. With
// programs = /h/.local/share the Linux exe becomes /h/.local/share/Hearthplay/bin/hearthplay. The
// Windows branch leaves signInEntry empty, which Uninstall takes as nothing to remove.
Paths PathsFor(const platform::UserFolders& f, Layout layout) {
  Paths p;
  if (layout == Layout::Windows) {
    p.dir = f.programs / "Programs" / "Hearthplay";
    p.exe = p.dir / "hearthplay.exe";
    p.menuEntry = f.settings / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Hearthplay.lnk";
    return p;
  }
  p.dir = f.programs / "Hearthplay" / "bin";
  p.exe = p.dir / "hearthplay";
  p.menuEntry = f.programs / "applications" / "hearthplay.desktop";
  p.signInEntry = f.settings / "autostart" / "hearthplay.desktop";
  return p;
}

Paths Current() { return PathsFor(platform::CurrentUserFolders()); }

namespace {

std::string windowsForm(const fs::path& p) {
  std::string s = p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
  return lower(s);
}

// weakly_canonical resolves links in the part of the path that exists and tidies the rest, so it
// also works before the first install. If it fails, "a/../b" is still reduced to "b" by text
// alone.
fs::path linuxForm(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

// An empty path means the location is unknown, so it never counts as installed, not even when both
// are empty.
bool IsInstalled(const fs::path& running, const fs::path& installedExe, Layout layout) {
  if (running.empty() || installedExe.empty()) return false;
  if (layout == Layout::Windows) return windowsForm(running) == windowsForm(installedExe);
  return linuxForm(running) == linuxForm(installedExe);
}

bool Installed() { return IsInstalled(platform::RunningExecutable(), Current().exe); }

// ---- job ----

void Job::step(std::string text) {
  std::lock_guard lk(mu_);
  s_.Step = std::move(text);
}

// Notes add up while step replaces: "one" then "two" reads "one\ntwo", with no newline before the
// first or after the last.
void Job::note(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!s_.Note.empty()) s_.Note += "\n";
  s_.Note += text;
}

// Step and Note keep their last values, so the page can still show them next to the outcome. Error
// stays empty on success.
void Job::finish(const Result<void>& r) {
  std::lock_guard lk(mu_);
  s_.Done = true;
  if (!r) s_.Error = r.error().message();
}

// Returns a copy made under the lock, so the reader holds a consistent snapshot while the worker
// goes on writing.
JobState Job::status() const {
  std::lock_guard lk(mu_);
  return s_;
}

// ---- install ----

Result<void> copyFile(const fs::path& source, const fs::path& destination) {
  // The source is opened before anything is touched, so a missing source leaves the destination as
  // it was.
  std::ifstream in(source, std::ios::binary);
  if (!in) return failf("open {}: {}", source.string(), std::generic_category().message(errno));
  fs::path fresh = destination, old = destination;
  fresh += ".new";
  old += ".old";
  std::error_code ec;
  {
    fs::remove(fresh, ec);  // a leftover may be read-only or a link: start anew
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty source is
    // reported as a failed copy instead of replacing the program with an empty file.
    if (out) out << in.rdbuf();
    // Closing here flushes the last bytes, so a full disk shows up in the check below and not
    // unseen in the destructor.
    if (out) out.close();
    if (!out || in.bad()) {
      fs::remove(fresh, ec);
      return failf("write {}: copy failed", fresh.string());
    }
  }
  // A newly created file has no execute bit, so the mode is set to 0755 before the swap; the
  // program is never in place without it.
  fs::permissions(fresh,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  fs::remove(old, ec);
  // Windows lets a program that is still running be renamed but not overwritten, which is why the
  // old file moves away first. Each call resets ec, so the result of the second rename alone
  // decides success.
  fs::rename(destination, old, ec);  // there may be none yet
  fs::rename(fresh, destination, ec);
  if (ec) {
    // The reason is kept now because the clean-up calls below reuse ec.
    const std::string why = ec.message();
    fs::remove(fresh, ec);
    // Put the previous program back rather than leave none.
    if (!fs::exists(destination, ec)) fs::rename(old, destination, ec);
    return failf("rename {}: {}", destination.string(), why);
  }
  // A failure here is ignored: an old program still in use may stay as ".old", and the next copy
  // tries to remove it again before its own swap.
  fs::remove(old, ec);
  return ok();
}

Result<void> Launch(const fs::path& exe, const std::vector<std::string>& args) {
  return platform::StartDetached(exe.string(), args, exe.parent_path().string());
}

namespace {

// u8string gives UTF-8 on both systems, while string() on Windows converts to the narrow native
// encoding and can lose characters of a user's name. The copy turns char8_t into plain char.
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The Windows entries: the Start Menu shortcut (made by PowerShell; its failure costs only
// the shortcut), then the start at sign-in and the Apps & Features entry, both registry
// values, without which the install has failed.
Result<void> windowsEntries(const InstallOptions& o, const std::function<void(const std::string&)>& begin) {
  const std::string exe = utf8(o.paths.exe);
  begin("Adding it to the Start Menu");
  HP_CHECK(createDirs(o.paths.menuEntry.parent_path()));
  platform::ProcessOptions po;
  // From the system folder, never from the search path.
  po.program = utf8(platform::SystemTool(windows::kPowerShell));
  po.args = windows::shortcutCommand(windows::ShortcutScript(utf8(o.paths.menuEntry), exe));
  po.stdoutMode = platform::Output::Tail;
  po.stderrMode = platform::Output::Tail;
  // A missing PowerShell becomes an ordinary failed result, so it takes the same logging path as a
  // run that failed or passed 120 seconds.
  auto made = po.program.empty() ? Result<platform::Completed>(fail("PowerShell is not in the system folder"))
                                 : platform::run(Context::background().withTimeout(120s), std::move(po));
  std::error_code ec;
  // Three ways to fail are told apart: no result at all, a bad exit status, and a good exit status
  // with no shortcut on disk.
  if (!made || !made->status.success() || !fs::is_regular_file(o.paths.menuEntry, ec))
    o.log.warn("install: Start Menu shortcut failed",
               {{"err", !made ? made.error().message()
                              : !made->status.success() ? made->status.text() : std::string("no shortcut was made")},
                {"output", made ? made->out + made->err : std::string()}});

  begin("Setting it to start when you sign in");
  if (auto r = platform::WriteUserRegistry(windows::kRunKey, windows::RunValues(exe)); !r)
    return fail(r.error().wrap("sign-in entry"));

  begin("Adding it to Apps & Features");
  // Needs the program already copied. file_size clears ec on success, so an error left by the
  // shortcut check doesn't count; if the size can't be read, the entry is written without one.
  const auto bytes = fs::file_size(o.paths.exe, ec);
  const auto values = windows::UninstallValues(o.version, utf8(o.paths.dir), exe,
                                               ec ? std::nullopt : std::optional<std::uintmax_t>(bytes));
  if (auto r = platform::WriteUserRegistry(windows::kUninstallKey, values); !r)
    return fail(r.error().wrap("Apps & Features entry"));
  return ok();
}

}  // namespace

Result<void> Install(const InstallOptions& o) {
  auto begin = [&](const std::string& text) {
    o.log.info("install: " + text);
    if (o.progress) o.progress(text);
  };

  begin("Closing any running copy");
  // The lock's scope ends with this block, so the installer doesn't hold it while the rest runs.
  if (platform::SignalInstance(platform::InstanceSignal::Quit, o.instance)) {
    // Taken only to know it has gone; released at once.
    auto lock = platform::AcquireInstance(o.quitWait, o.instance);
  }

  begin("Copying Hearthplay");
  constexpr auto dirMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  if (auto r = createDirs(o.paths.dir, dirMode); !r) return fail(r.error().wrap("create " + o.paths.dir.string()));
  // When started from the installed copy, source and destination are the same file, so copying is
  // skipped. The entries below are still written again, which restores any that were lost.
  if (!IsInstalled(o.running, o.paths.exe))
    if (auto r = copyFile(o.running, o.paths.exe); !r) return fail(r.error().wrap("copy the program"));

  if (kThisLayout == Layout::Windows) return windowsEntries(o, begin);

  // One record feeds both entries: the menu entry carries uninstallArgs as its remove action, the
  // sign-in entry starts the program with signInArgs.
  platform::ProgramEntry e;
  e.name = std::string(kProgramName);
  e.description = std::string(kDescription);
  e.version = o.version;
  e.exe = o.paths.exe;
  e.installDir = o.paths.dir;
  e.uninstallArgs = {"--uninstall"};
  e.signInArgs = {"--background"};

  // The menu entry is the record the uninstaller is started from, so it is not optional.
  begin("Adding it to the menu");
  if (auto r = platform::WriteMenuEntry(o.paths.menuEntry, e); !r) return fail(r.error().wrap("menu entry"));

  begin("Setting it to start when you sign in");
  if (auto r = platform::WriteSignInEntry(o.paths.signInEntry, e); !r) return fail(r.error().wrap("sign-in entry"));
  return ok();
}

std::vector<std::string> elevatedArgs(const fs::path& driver) {
  std::vector<std::string> a = {"--elevated-setup"};
  if (!driver.empty()) {
    a.push_back("--driver");
    a.push_back(driver.string());
  }
  return a;
}

// The log is captured by value, so the returned function may outlive the caller's logger.
// Current() is evaluated when the step runs, and the program must be in place by then.
Elevate elevateInstalled(const Logger& log) {
  return [log](const std::vector<std::string>& args, std::chrono::milliseconds wait) {
    return platform::RunElevated(Current().exe, args, wait, log);
  };
}

Result<void> performInstall(const PerformOptions& o, Job& job) {
  const Logger& log = o.install.log;
  job.step("Installing Hearthplay");
  InstallOptions io = o.install;
  // Works on a copy of the options, so Install's steps go to the job and the caller's own progress
  // function is left out.
  io.progress = [&job](const std::string& s) { job.step(s); };
  HP_CHECK(Install(io));

  // Stays empty when there is no download or it failed; elevatedArgs then leaves out "--driver"
  // and the firewall step still runs.
  fs::path driver;
  if (o.downloadDriver) {
    job.step("Downloading the controller driver");
    auto d = o.downloadDriver(Context::background().withTimeout(600s));
    if (d) {
      driver = *d;
    } else {
      log.warn("install: controller driver download failed", {{"err", d.error()}});
      job.note("The controller driver couldn't be downloaded; Hearthplay can offer it again later.");
    }
  }

  job.step(kThisLayout == Layout::Windows ? "Waiting for Windows permission" : "Waiting for your permission");
  auto r = o.elevate ? o.elevate(elevatedArgs(driver), kInstallElevationWait)
                     : Result<void>(fail("no way to ask for administrator rights"));
  if (!r) {
    // Declining is the person's choice, so it is logged as information with its own note; other
    // errors are warnings and put their reason in the note.
    if (is(r.error(), ErrElevationDeclined)) {
      log.info("install: administrator step declined");
      job.note(kThisLayout == Layout::Windows
                   ? "You skipped the Windows permission step. Until Hearthplay is allowed through the firewall, other "
                     "devices may not be able to reach it."
                   : "You skipped the permission step. Until Hearthplay is allowed through the firewall, other devices "
                     "may not be able to reach it, and game controllers may not work.");
    } else {
      log.warn("install: administrator step failed", {{"err", r.error()}});
      job.note("Allowing Hearthplay through the firewall didn't finish: " + r.error().message());
    }
  }
  // Done isn't set here: calling finish with this result is left to the caller.
  return ok();
}

// ---- uninstall ----

std::string_view driverLeftNote(Layout layout) {
  if (layout == Layout::Windows)
    return "The controller driver (ViGEmBus) was left installed, because other programs may use it. You can remove "
           "it in Apps & Features.";
  return {};
}

namespace {

// The folder the helper removes: the install folder, or its "Hearthplay" parent when that
// holds nothing else, so no empty folder is left behind.
fs::path folderToRemove(const fs::path& dir) {
  // On Linux the folder is .../Hearthplay/bin, so the parent goes too if bin is its only entry. On
  // Windows the parent is the shared "Programs" folder, so only the install folder itself is
  // returned. An unreadable parent also falls back to the install folder.
  const fs::path parent = dir.parent_path();
  if (parent.filename() != "Hearthplay") return dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec))
    if (entry.path().filename() != dir.filename()) return dir;
  return ec ? dir : parent;
}

// One of the three files is enough, as a data folder may lack the others.
bool looksLikeDataFolder(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"hearthplay.db", "master.key", "hearthplay.log"})
    if (fs::is_regular_file(dir / name, ec)) return true;
  return false;
}

}  // namespace

// Only a lock that can't be had or a failed folder removal is returned as an error; trouble in the
// steps between is at most logged, so one of them can't stop the rest. On an error return the lock
// is released with the local variable.
Result<std::unique_ptr<platform::InstanceLock>> Uninstall(const UninstallOptions& o) {
  std::unique_ptr<platform::InstanceLock> lock;
  if (platform::SignalInstance(platform::InstanceSignal::Quit, o.instance)) {
    lock = platform::AcquireInstance(o.quitWait, o.instance);
    if (!lock) return fail("Hearthplay didn't close; close it from the tray icon and try again");
  } else {
    // No copy took the signal, yet another process may still hold the lock, so it is tried once
    // without waiting.
    lock = platform::AcquireInstance(0ms, o.instance);
    if (!lock) return fail("Hearthplay is busy; close it from the tray icon and try again");
  }

  if (o.release) {
    if (auto r = o.release(Context::background().withTimeout(o.releaseWait)); !r)
      o.log.warn("uninstall: couldn't release the secure address", {{"err", r.error()}});
  }

  for (const auto& entry : {o.paths.menuEntry, o.paths.signInEntry})
    if (!entry.empty()) (void)platform::RemoveEntry(entry);
  if (kThisLayout == Layout::Windows) {
    (void)platform::DeleteUserRegistryValue(windows::kRunKey, "Hearthplay");
    (void)platform::DeleteUserRegistryKey(windows::kUninstallKey);
  }

  // Comes before the folder removal because elevateInstalled starts the program from that folder.
  if (o.elevate) {
    if (auto r = o.elevate(kRemoveFirewallArgs, kUninstallElevationWait); !r)
      o.log.info("uninstall: firewall rules left in place", {{"err", r.error()}});
  } else {
    o.log.info("uninstall: firewall rules left in place", {{"err", "no way to ask for administrator rights"}});
  }

  if (o.deleteData && !o.dataDir.empty()) {
    std::error_code ec;
    // A -data option given by mistake must not take someone's other files with it.
    if (!looksLikeDataFolder(o.dataDir)) {
      o.log.warn("uninstall: couldn't delete the data folder",
                 {{"err", "it holds none of Hearthplay's files"}, {"dir", o.dataDir.string()}});
    } else if (fs::remove_all(o.dataDir, ec); ec) {
      o.log.warn("uninstall: couldn't delete the data folder", {{"err", ec.message()}});
    }
  }

  // This process runs from the folder itself, so the removal is only arranged here and happens
  // after it exits.
  if (auto r = platform::RemoveAfterExit({folderToRemove(o.paths.dir)}); !r)
    return fail(r.error().wrap("remove the program folder"));
  return lock;
}

}  // namespace hp::install
