#pragma once
// One server per user session. The running copy holds the instance lock for its whole
// life; later copies ask it to show its window or to quit. On Windows these are the
// session-local mutex and events; elsewhere a lock file and a local socket beside it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace hp::platform {

enum class InstanceSignal { Show, Quit };

// Held while the object lives.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Where the lock and the signal endpoint live. Empty = the user session's default place.
struct InstancePlace {
  std::filesystem::path dir;
};

// Takes the instance lock, retrying every 200 ms until `wait` has passed. Null when another
// copy holds it (or it cannot be taken at all; `why` then says why, when given).
std::unique_ptr<InstanceLock> AcquireInstance(std::chrono::milliseconds wait, const InstancePlace& place = {},
                                              Error* why = nullptr);

// Asks the running copy to show its window or quit. True only when a running copy took it.
bool SignalInstance(InstanceSignal which, const InstancePlace& place = {});

// Calls onShow / onQuit whenever another copy signals, until ctx ends. The watcher is
// stopped and its resources released when the returned object is destroyed. Callbacks run
// on the watcher's own thread and must not block.
class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;
};
Result<std::unique_ptr<SignalWatcher>> WatchSignals(const Context& ctx, std::function<void()> onShow,
                                                    std::function<void()> onQuit, const InstancePlace& place = {});

}  // namespace hp::platform
