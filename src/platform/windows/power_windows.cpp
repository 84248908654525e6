#include "platform/windows/win.h"

#include <powrprof.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/power.h"
#include "platform/windows/process_windows.h"

namespace hp::platform {
namespace {

// SetThreadExecutionState holds only while the thread that called it lives, so one thread
// of our own holds it for as long as KeepAwake is on.
class AwakeKeeper {
 public:
  ~AwakeKeeper() { set(false); }
  void set(bool on) {
    std::unique_lock lk(mu_);
    if (on == thread_.joinable()) return;
    if (on) {
      stop_ = false;
      thread_ = std::thread([this] {
        ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_; });
        ::SetThreadExecutionState(ES_CONTINUOUS);
      });
    } else {
      stop_ = true;
      cv_.notify_all();
      lk.unlock();
      thread_.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

AwakeKeeper& keeper() {
  static AwakeKeeper k;
  return k;
}

}  // namespace

Result<void> KeepAwake(bool on) {
  keeper().set(on);
  return ok();
}

std::optional<std::chrono::milliseconds> LocalIdle() {
  LASTINPUTINFO li{};
  li.cbSize = sizeof li;
  if (!::GetLastInputInfo(&li)) return std::nullopt;
  // Both are 32-bit tick counts; the difference is right across their wrap-around.
  return std::chrono::milliseconds(static_cast<DWORD>(::GetTickCount() - li.dwTime));
}

Result<void> Suspend() {
  if (!::SetSuspendState(FALSE, FALSE, FALSE)) return fail(win::lastError("sleep"));
  return ok();
}

bool PowerServiceReachable() { return true; }

Result<std::optional<NetAdapter>> ActiveNetAdapter() {
  return fail("network adapter: wake-on-LAN state is not read in this Windows build yet");
}

Result<void> RunElevated(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("run elevated: no program given");
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto started = win::startElevated(win::widen(argv[0]), args);
  if (started.error == ERROR_CANCELLED) return fail(ErrNoPermission);
  if (started.error != 0) return fail(win::windowsError("run elevated", started.error));
  win::UniqueHandle proc = std::move(started.process);
  if (!proc) return ok();  // handed to a running process: nothing to wait for
  while (::WaitForSingleObject(proc.get(), 200) == WAIT_TIMEOUT) {
    if (ctx.done()) return fail(ctx.err().wrap("run elevated"));
  }
  DWORD code = 0;
  ::GetExitCodeProcess(proc.get(), &code);
  if (code != 0) return failf("run elevated: exit status {}", code);
  return ok();
}

}  // namespace hp::platform
