// The elevation prompt ("runas" through ShellExecuteExW), the system folders the elevated
// step takes its tools from, and a folder only administrators can change.
#include "platform/windows/win.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include "core/encoding.h"
#include "core/random.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/windows/process_windows.h"

namespace hp::platform {
namespace fs = std::filesystem;

namespace {

fs::path standIn() {
  auto v = EnvOr("HEARTHPLAY_SYSTEM_DIR");
  return v.empty() ? fs::path() : fs::path(win::widen(v));
}

// SystemRoot, else WINDIR, else C:\Windows.
fs::path windowsDir() {
  for (const char* var : {"SystemRoot", "WINDIR"})
    if (auto v = EnvOr(var); !v.empty()) return fs::path(win::widen(v));
  return fs::path(L"C:\\Windows");
}

// Protected from inheritance, and exactly two entries: full control for Administrators and
// for SYSTEM.
Result<void> checkAdminOnly(const fs::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win::windowsError("read its permissions", rc));
  struct Freer {
    PSECURITY_DESCRIPTOR p;
    ~Freer() { ::LocalFree(p); }
  } freer{sd};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ACL_SIZE_INFORMATION info{};
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED) || !dacl ||
      !::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation) || info.AceCount != 2)
    return fail("the system didn't keep its permissions");
  bool admins = false, system = false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return fail("the system didn't keep its permissions");
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
      return fail("the system didn't keep its permissions");
    PSID sid = &ace->SidStart;
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) admins = true;
    else if (::IsWellKnownSid(sid, WinLocalSystemSid)) system = true;
    else return fail("the system didn't keep its permissions");
  }
  if (!admins || !system) return fail("the system didn't keep its permissions");
  return ok();
}

}  // namespace

fs::path SystemPath(const fs::path& path) {
  const fs::path root = standIn();
  return root.empty() ? path : root / path.relative_path();
}

fs::path SystemTool(std::string_view name) {
  // Plain names joined by backslashes: nothing that could climb out of the system folder.
  if (name.find_first_of("/:") != std::string_view::npos) return {};
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(name.find('\\', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return {};
    if (end == name.size()) break;
    at = end + 1;
  }
  // With a stand-in system only its tools are used: a test must never reach a real one.
  const fs::path root = standIn();
  const fs::path p = root.empty() ? windowsDir() / L"System32" / win::widen(name) : root / win::widen(name);
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

bool RunningElevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION e{};
  DWORD got = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &e, sizeof e, &got) && e.TokenIsElevated != 0;
}

Result<fs::path> AdminOnlyDir() {
  if (!RunningElevated()) return fail("not running with administrator rights");
  // The folder is made with its permissions in one call: protected from what its parent
  // would hand down, full control for Administrators and SYSTEM only, inherited by its
  // files. No moment exists in which anyone else could put a file in it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                               &sd, nullptr))
    return fail(win::lastError("restrict the folder"));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const fs::path base = windowsDir() / L"Temp";
  Result<fs::path> made = fail("create a folder in " + win::pathText(base));
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto bytes = randomBytes(8);
    if (!bytes) {
      made = fail(bytes.error().wrap("create a folder in " + win::pathText(base)));
      break;
    }
    const fs::path dir = base / win::widen("hearthplay-" + hexEncode(*bytes));
    if (::CreateDirectoryW(dir.c_str(), &sa)) {
      made = dir;
      break;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      made = fail(win::lastError("create " + win::pathText(dir)));
      break;
    }
  }
  ::LocalFree(sd);
  if (!made) return made;
  // Only a folder the system really keeps restricted is handed out (a file system that
  // keeps no permissions would give everyone's defaults).
  if (auto r = checkAdminOnly(*made); !r) {
    std::error_code ec;
    fs::remove_all(*made, ec);
    return fail(r.error().wrap("restrict " + win::pathText(*made)));
  }
  return made;
}

namespace win {

ElevatedStart startElevated(const std::wstring& file, const std::vector<std::string>& args) {
  std::wstring params;
  for (const auto& a : args) {
    if (!params.empty()) params += L' ';
    params += quoteArg(widen(a));  // the C runtime's quoting, as every other start
  }
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  ElevatedStart r;
  if (!::ShellExecuteExW(&sei)) r.error = ::GetLastError();
  else r.process = UniqueHandle(sei.hProcess);
  return r;
}

}  // namespace win

Result<void> RunElevated(const fs::path& exe, const std::vector<std::string>& args, std::chrono::milliseconds wait,
                         const Logger& log) {
  auto started = win::startElevated(fs::absolute(exe).wstring(), args);
  if (started.error == ERROR_CANCELLED) return fail(ErrElevationDeclined);
  if (started.error != 0) return fail(win::windowsError("start the administrator step", started.error));
  win::UniqueHandle proc = std::move(started.process);
  if (!proc) return ok();  // handed to a running program: nothing to wait for
  const DWORD waitMs = static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1));
  if (::WaitForSingleObject(proc.get(), waitMs) != WAIT_OBJECT_0)
    return fail("the administrator step didn't finish in time");
  DWORD code = 0;
  if (::GetExitCodeProcess(proc.get(), &code) && code != 0) {
    log.info("administrator step", {{"exit", static_cast<std::int64_t>(code)}});
    return failf("the administrator step failed: exit status {}", code);
  }
  return ok();
}

}  // namespace hp::platform
