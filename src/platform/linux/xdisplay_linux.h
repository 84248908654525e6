#pragma once
// Shared Xlib plumbing for the desktop parts (input, foreground window): an owned display
// connection, a trap for protocol errors, and the monitor layout.
//
// Xlib's default error handler ends the process on any protocol error (a window that went
// away between two requests is enough). The first openDisplay() replaces it, for the whole
// process, with one that only records the error for the thread that made the request.

#include <memory>
#include <vector>

#include <X11/Xlib.h>

#include "core/error.h"

namespace hp::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of its own to $DISPLAY. Each object that talks to X keeps its own and uses it
// from one thread at a time.
Result<DisplayPtr> openDisplay();

// Catches protocol errors of the requests made between its construction and failed() on
// this thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer everything sent so far; true when any of it failed.
  bool failed();

 private:
  Display* d_;
  int saved_;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The monitors, the primary one first; the whole screen when RandR names none.
std::vector<Rect> monitors(Display* d);

}  // namespace hp::platform::x11
