// Ctrl+C, Ctrl+Break, the console window closed, log-off and shutdown, from the console
// control handler (the system calls it on a thread of its own). For the last three the
// system ends the process once the handler returns, so the handler waits a little for the
// orderly shutdown the callback starts.
#include "platform/windows/win.h"

#include <atomic>
#include <mutex>

#include "platform/termination.h"

namespace hp::platform {
namespace {

std::mutex gMu;
std::function<void()> gOnRequest;

BOOL WINAPI onControl(DWORD type) {
  std::function<void()> cb;
  {
    std::lock_guard lk(gMu);
    cb = gOnRequest;
  }
  if (!cb) return FALSE;
  cb();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    ::Sleep(5000);  // the shutdown deadline; the process ends when this returns
  return TRUE;
}

class ConsoleWatch : public TerminationWatch {
 public:
  ~ConsoleWatch() override {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    std::lock_guard lk(gMu);
    gOnRequest = nullptr;
  }
};

}  // namespace

std::unique_ptr<TerminationWatch> WatchTermination(std::function<void()> onRequest) {
  {
    std::lock_guard lk(gMu);
    gOnRequest = std::move(onRequest);
  }
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    std::lock_guard lk(gMu);
    gOnRequest = nullptr;
    return nullptr;
  }
  return std::make_unique<ConsoleWatch>();
}

}  // namespace hp::platform
