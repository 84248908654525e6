// Input path delay on a real display: a key message handed to the input handler (as the
// "events" channel does) until the X KeyPress reaches a focused window, over 200 presses.
// Prints the median and the 99th percentile. Needs DISPLAY (bench/input/run.sh starts Xvfb).

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stream/input/input.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> keyMsg(bool down) { return {2, static_cast<std::uint8_t>(down ? 1 : 0), 4, 'K', 'e', 'y', 'A'}; }

// Waits for the next event of `type`; false when none comes within two seconds.
bool waitFor(Display* d, int type) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == type) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::puts("input bench: DISPLAY is not set; skipped");
    return 77;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(d, w);
  if (!waitFor(d, MapNotify)) return 1;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  auto inj = hp::stream::NewInjector(hp::Logger());
  if (!inj) {
    std::printf("input bench: %s\n", inj.error().what());
    return 1;
  }
  hp::stream::inputHandler h(std::move(*inj));
  constexpr int kKeys = 200;
  std::vector<double> us;
  for (int i = 0; i < kKeys; ++i) {
    const auto t0 = Clock::now();
    (void)h.handle(keyMsg(true));
    if (!waitFor(d, KeyPress)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (void)h.handle(keyMsg(false));
    waitFor(d, KeyRelease);
  }
  h.close();
  XCloseDisplay(d);
  if (us.size() != kKeys) {
    std::printf("input bench: only %zu of %d key presses arrived\n", us.size(), kKeys);
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("input path (handler -> X KeyPress), %d keys: median %.0f us, p99 %.0f us, max %.0f us\n", kKeys,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  return 0;
}
