// A per-user install on Windows: under the user's local and roaming application data
// folders. The start at sign-in and the Apps & Features entry are registry values
// (user_registry.h) and the Start Menu entry a shortcut the installer makes; the entry files
// of the Linux desktop have no counterpart here.
#include "platform/windows/win.h"

#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/installation.h"
#include "platform/program_file.h"

namespace hp::platform {
namespace fs = std::filesystem;

UserFolders CurrentUserFolders() {
  UserFolders f;
  if (auto v = EnvOr("LOCALAPPDATA"); !v.empty()) f.programs = fs::path(win::widen(v));
  if (auto v = EnvOr("APPDATA"); !v.empty()) f.settings = fs::path(win::widen(v));
  return f;
}

fs::path RunningExecutable() { return RunningProgram(); }

Result<void> WriteMenuEntry(const fs::path& where, const ProgramEntry&) {
  return failf("{}: entry files are not how Windows lists programs", win::pathText(where));
}

Result<void> WriteSignInEntry(const fs::path& where, const ProgramEntry&) {
  return failf("{}: entry files are not how Windows starts programs at sign-in", win::pathText(where));
}

// The Start Menu shortcut.
Result<void> RemoveEntry(const fs::path& where) {
  if (::DeleteFileW(where.c_str())) return ok();
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
  return fail(win::windowsError("delete " + win::pathText(where), code));
}

// The command interpreter (removalCommandLine) removes the folders once this process has
// ended.
Result<void> RemoveAfterExit(const std::vector<fs::path>& paths) {
  if (paths.empty()) return ok();
  std::vector<std::string> absolute;
  for (const auto& p : paths) absolute.push_back(win::pathText(fs::absolute(p)));
  HP_TRY(const std::string text, removalCommandLine(absolute));
  std::wstring line = win::widen(text);
  const fs::path cmd = SystemTool("cmd.exe");
  if (cmd.empty()) return fail("cmd.exe is not in the system folder");
  const fs::path dir = cmd.parent_path();  // never inside a folder it removes
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  // Outside any job of ours, so that it outlives this process.
  BOOL started = ::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                  nullptr, dir.c_str(), &si, &pi);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
    started = ::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir.c_str(), &si, &pi);
  if (!started) return fail(win::lastError("start cmd.exe"));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return ok();
}

}  // namespace hp::platform
