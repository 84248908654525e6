// Games start through the shell ("open" on the store client's link) or as a program of their
// own, detached: no console, a process group of their own, none of our handles, and outside
// any job of ours, so they outlive this program.
#include "platform/windows/win.h"

#include <shellapi.h>

#include "platform/launch.h"
#include "platform/windows/process_windows.h"

namespace hp::platform {

Result<void> OpenURI(const std::string& uri) {
  const auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win::widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors, most of them the system's error codes.
  if (r <= 32) return fail(win::windowsError("open " + uri, r == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(r)));
  return ok();
}

Result<void> StartDetached(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
  std::wstring cmdline = win::commandLine(exe, args);
  const std::wstring wexe = win::widen(exe);
  const std::wstring wdir = win::widen(dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wexe.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi))
    return fail(win::lastError("start " + exe));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return ok();
}

}  // namespace hp::platform
