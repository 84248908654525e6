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

// The command interpreter waits about two seconds (three echo requests to loopback, one a
// second), by which time this process has ended, then removes the folders. It reads the
// paths, so those it would read as more than a name are refused: a double quote would end
// the quoting, and a percent sign could name a variable.
Result<void> RemoveAfterExit(const std::vector<fs::path>& paths) {
  if (paths.empty()) return ok();
  std::wstring line = L"cmd.exe /c ping 127.0.0.1 -n 3 > nul";
  for (const auto& p : paths) {
    const std::wstring w = fs::absolute(p).wstring();
    if (w.find_first_of(L"\"%\r\n") != std::wstring::npos)
      return failf("{}: a path with quotes or percent signs isn't handed to the command interpreter", win::pathText(p));
    line += L" & rmdir /s /q \"" + w + L"\"";
  }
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
