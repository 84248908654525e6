/*
 * Opens X connections, collects protocol errors and lists monitor rectangles. Xlib reports errors
 * through one process-wide callback, so recordError() leaves the code in a thread-local variable
 * that the ErrorTrap on the same thread reads. XSync makes the calling thread take in the pending
 * replies, so a trap and the requests it covers must stay on one thread.
 */
#include "platform/linux/xdisplay_linux.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <X11/extensions/Xrandr.h>

namespace hp::platform::x11 {
namespace {

thread_local int trapDepth = 0;
thread_local int trappedError = 0;

int recordError(Display*, XErrorEvent* e) {
  // Errors outside a trap are dropped too: a late reply about a vanished window is no reason
  // to end the server.
  if (trapDepth > 0 && trappedError == 0) trappedError = e->error_code ? e->error_code : -1;
  return 0;
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (d) XCloseDisplay(d);
}

Result<DisplayPtr> openDisplay() {
  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, [] { XSetErrorHandler(recordError); });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("no desktop display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return failf("open display {}: failed", name);
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d), saved_(trappedError) {
  XSync(d_, False);  // errors of earlier requests are not ours
  ++trapDepth;
  trappedError = 0;
}

ErrorTrap::~ErrorTrap() {
  --trapDepth;
  // Traps can nest: this puts back what the outer one had recorded when this one began, so an
  // error caught here does not make the outer failed() true.
  trappedError = saved_;
}

bool ErrorTrap::failed() {
  XSync(d_, False);
  return trappedError != 0;
}

std::vector<Rect> monitors(Display* d) {
  std::vector<Rect> out;
  const Window root = DefaultRootWindow(d);
  int n = 0;
  if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n)) {
    for (int i = 0; i < n; ++i) {
      Rect r{m[i].x, m[i].y, m[i].width, m[i].height};
      if (r.width <= 0 || r.height <= 0) continue;
      // Inserting at the front keeps the others in their order: A, B, primary, C becomes primary,
      // A, B, C.
      if (m[i].primary) out.insert(out.begin(), r);
      else out.push_back(r);
    }
    XRRFreeMonitors(m);
  }
  if (out.empty()) {
    const int s = DefaultScreen(d);
    out.push_back({0, 0, DisplayWidth(d, s), DisplayHeight(d, s)});
  }
  return out;
}

}  // namespace hp::platform::x11
