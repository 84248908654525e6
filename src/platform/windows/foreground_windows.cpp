#include "platform/windows/win.h"

#include <tlhelp32.h>

#include "platform/foreground.h"

namespace hp::platform {
namespace {

class WinForeground final : public ForegroundQuery {
 public:
  std::optional<ForegroundWindow> active(bool checkFullscreen) override {
    const HWND w = ::GetForegroundWindow();
    if (!w) return std::nullopt;
    ForegroundWindow out;
    DWORD pid = 0;
    if (!::GetWindowThreadProcessId(w, &pid)) return std::nullopt;  // gone meanwhile
    out.pid = pid;
    if (checkFullscreen && !::IsIconic(w)) {
      RECT r{};
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      const HMONITOR m = ::MonitorFromWindow(w, MONITOR_DEFAULTTONULL);
      if (m && ::GetMonitorInfoW(m, &mi) && ::GetWindowRect(w, &r))
        out.fullscreen = r.left <= mi.rcMonitor.left && r.top <= mi.rcMonitor.top && r.right >= mi.rcMonitor.right &&
                         r.bottom >= mi.rcMonitor.bottom;
    }
    return out;
  }
};

}  // namespace

Result<std::unique_ptr<ForegroundQuery>> ForegroundQuery::open() {
  return std::unique_ptr<ForegroundQuery>(std::make_unique<WinForeground>());
}

std::string ProcessPath(std::uint32_t pid) {
  win::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return {};
  wchar_t buf[32768];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf, &n)) return {};
  return win::narrow(std::wstring_view(buf, n));
}

bool ProcessAlive(std::uint32_t pid) {
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::vector<std::uint32_t>> ListProcesses() {
  win::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::vector<std::uint32_t> out;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e))
    if (e.th32ProcessID != 0) out.push_back(e.th32ProcessID);
  return out;
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace hp::platform
