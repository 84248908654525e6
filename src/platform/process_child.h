#pragma once
// The state of a child process that every system keeps alike, and the base of each system's
// record of it (process_<system>.cpp derives from Process::Impl). Private to those files and
// process.cpp.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"

namespace hp::platform {

// One output stream as its mode keeps it: all of it (Capture) or its last bytes (Tail).
// Guarded by the owning Impl's `mu`.
struct KeptOutput {
  Output mode = Output::Discard;
  std::string all;
  TailBuffer tail{0};

  void keep(std::string_view data);
  std::string text() const;
};

struct Process::Impl {
  virtual ~Impl() = default;

  // The I/O thread's body: reads the output, learns of the child's end, and sets `ioDone`
  // (notifying `cv`) when it is through.
  virtual void loop() = 0;
  // Ends the child, or its group, unless it has already ended; wakes the loop. Any thread.
  virtual void kill() = 0;
  virtual const KeptOutput& kept(bool err) const = 0;

  // Starts `impl`'s I/O thread and ends the child when `ctx` does. The hook only kills; it
  // holds no reference that would keep the child's state alive.
  static void watch(const Context& ctx, const std::shared_ptr<Impl>& impl);

  mutable std::mutex mu;
  std::condition_variable cv;
  bool killed = false;
  bool ioDone = false;
  ExitStatus status;

  std::thread io;
  std::optional<CancelHook> hook;
};

}  // namespace hp::platform
