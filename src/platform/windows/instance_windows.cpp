// One server per Windows session: the instance lock is the named mutex "Local\Hearthplay"
// (its existence is the lock, so a second copy in the same process is refused too, and it
// goes with the process that made it); Show and Quit are the named events
// "Local\Hearthplay.Show" and "Local\Hearthplay.Quit", which exist only while the running
// copy watches them. The events are manual-reset: the watcher resets one when it takes it,
// which is how a signalling copy learns that its signal arrived.
//
// A non-empty InstancePlace (tests) gives names of their own, derived from its folder.

#include "platform/windows/win.h"

#include <atomic>
#include <thread>

#include "platform/instance.h"

namespace hp::platform {
namespace {

using win::UniqueHandle;

std::wstring baseName(const InstancePlace& place) {
  std::wstring name = L"Local\\Hearthplay";
  if (!place.dir.empty()) {
    // FNV-1a of the folder: kernel object names may not contain backslashes.
    std::uint64_t h = 1469598103934665603ull;
    for (wchar_t c : place.dir.native()) {
      h ^= static_cast<std::uint64_t>(c);
      h *= 1099511628211ull;
    }
    name += win::widen(fmt::format("-{:016x}", h));
  }
  return name;
}

std::wstring eventName(const InstancePlace& place, InstanceSignal which) {
  return baseName(place) + (which == InstanceSignal::Show ? L".Show" : L".Quit");
}

class MutexInstance : public InstanceLock {
 public:
  explicit MutexInstance(UniqueHandle h) : h_(std::move(h)) {}

 private:
  UniqueHandle h_;
};

class EventWatcher : public SignalWatcher {
 public:
  EventWatcher(UniqueHandle show, UniqueHandle quit, UniqueHandle stop, const Context& ctx,
               std::function<void()> onShow, std::function<void()> onQuit)
      : show_(std::move(show)), quit_(std::move(quit)), stop_(std::move(stop)), ctx_(ctx.withCancel()) {
    hook_.emplace(ctx_, [this] { ::SetEvent(stop_.get()); });
    thread_ = std::thread([this, onShow = std::move(onShow), onQuit = std::move(onQuit)] { loop(onShow, onQuit); });
  }
  ~EventWatcher() override {
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
    hook_.reset();
  }

 private:
  void loop(const std::function<void()>& onShow, const std::function<void()>& onQuit) {
    const HANDLE hs[3] = {stop_.get(), show_.get(), quit_.get()};
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(3, hs, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) {
        ::ResetEvent(show_.get());
        if (onShow) onShow();
      } else if (r == WAIT_OBJECT_0 + 2) {
        ::ResetEvent(quit_.get());
        if (onQuit) onQuit();
      } else {
        return;  // stopped, or the handles are unusable
      }
    }
  }

  UniqueHandle show_, quit_, stop_;
  Context ctx_;
  std::optional<CancelHook> hook_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InstanceLock> AcquireInstance(std::chrono::milliseconds wait, const InstancePlace& place,
                                              Error* why) {
  const std::wstring name = baseName(place);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    UniqueHandle h(::CreateMutexW(nullptr, FALSE, name.c_str()));
    const DWORD err = ::GetLastError();
    if (!h) {
      if (why) *why = win::windowsError("instance lock", err);
      return nullptr;
    }
    if (err != ERROR_ALREADY_EXISTS) return std::make_unique<MutexInstance>(std::move(h));
    h.reset();
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool SignalInstance(InstanceSignal which, const InstancePlace& place) {
  UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, eventName(place, which).c_str()));
  if (!ev || !::SetEvent(ev.get())) return false;
  // Taken once the watcher has reset it; a copy that stopped watching meanwhile never does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::WaitForSingleObject(ev.get(), 0) == WAIT_TIMEOUT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Result<std::unique_ptr<SignalWatcher>> WatchSignals(const Context& ctx, std::function<void()> onShow,
                                                    std::function<void()> onQuit, const InstancePlace& place) {
  UniqueHandle show(::CreateEventW(nullptr, TRUE, FALSE, eventName(place, InstanceSignal::Show).c_str()));
  if (!show) return fail(win::lastError("show event"));
  UniqueHandle quit(::CreateEventW(nullptr, TRUE, FALSE, eventName(place, InstanceSignal::Quit).c_str()));
  if (!quit) return fail(win::lastError("quit event"));
  // A signal sent before we watched belongs to nobody.
  ::ResetEvent(show.get());
  ::ResetEvent(quit.get());
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return fail(win::lastError("signal watcher"));
  return std::unique_ptr<SignalWatcher>(std::make_unique<EventWatcher>(
      std::move(show), std::move(quit), std::move(stop), ctx, std::move(onShow), std::move(onQuit)));
}

}  // namespace hp::platform
