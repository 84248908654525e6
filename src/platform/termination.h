#pragma once
// Interrupt (Ctrl+C) and termination requests (console close, log-off, shutdown on
// Windows; SIGINT/SIGTERM elsewhere) delivered as a plain callback.

#include <functional>
#include <memory>

namespace hp::platform {

class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
};

// Calls `onRequest` (on a watcher thread, possibly more than once) for every interrupt or
// termination request until the returned object is destroyed, which restores the
// default handling. Only one watch may exist at a time.
std::unique_ptr<TerminationWatch> WatchTermination(std::function<void()> onRequest);

}  // namespace hp::platform
