// Paints the wall clock (CLOCK_REALTIME, milliseconds) on the display as a row of large
// black and white cells, so that whoever sees the picture later (the browser at the end of a
// stream, or a decoded RTP capture) can read when it was painted and subtract that from its
// own clock on the same machine.
//
// The code is a band across the full width in the middle sixth of the screen, 29 equal cells:
//   black, white (start) | 24 bits of the clock, most significant first | even parity |
//   white, black (end)
// 24 bits of milliseconds wrap every 4.6 hours; readers take the difference modulo 2^24. The
// cells are 66 pixels wide at 1920 (44 at 720p), far beyond what scaling and H.264 smear.
// Each paint goes to a pixmap first and reaches the window in one CopyArea request, which the
// X server runs whole: a capture never sees half a code.
//
// With --motion the rest of the screen pans over a field of noise, 60 times a second, so the
// encoder has a game's amount of change to code (and the frames need many packets); the code
// band is never drawn over, so it stays whole.
//
// Usage: hp_bench_clockpaint [--hz N] [--motion]   (default 120 paints a second, still
// background)
// Runs until SIGINT/SIGTERM, then prints how regular the paints were. Needs DISPLAY.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr int kCells = 29;
constexpr int kBits = 24;

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

std::int64_t nowNs(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Cell colours (true = white) for one clock value.
std::vector<bool> cells(std::uint32_t ms) {
  std::vector<bool> c(kCells);
  c[0] = false;
  c[1] = true;
  bool parity = false;
  for (int i = 0; i < kBits; ++i) {
    bool bit = (ms >> (kBits - 1 - i)) & 1;
    c[2 + i] = bit;
    parity ^= bit;
  }
  c[2 + kBits] = parity;
  c[3 + kBits] = true;
  c[4 + kBits] = false;
  return c;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int hz = 120;
  bool motion = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hz") == 0 && i + 1 < argc) {
      hz = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--motion") == 0) {
      motion = true;
    } else {
      std::fprintf(stderr, "usage: %s [--hz N] [--motion]\n", argv[0]);
      return 2;
    }
  }
  if (hz < 1 || hz > 1000) {
    std::fprintf(stderr, "clockpaint: --hz must be 1..1000\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "clockpaint: cannot open display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 77;
  }
  int scr = DefaultScreen(d);
  int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
  int bandY = h * 5 / 12, bandH = h / 6;

  // Above everything and outside the window manager's care: nothing may cover the code.
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = 0x808080;
  Window win = XCreateWindow(d, RootWindow(d, scr), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &wa);
  XSelectInput(d, win, ExposureMask);
  XMapRaised(d, win);
  Pixmap band = XCreatePixmap(d, win, w, bandH, DefaultDepth(d, scr));
  GC black = XCreateGC(d, win, 0, nullptr), white = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, black, BlackPixel(d, scr));
  XSetForeground(d, white, WhitePixel(d, scr));
  // The noise field: twice the screen in both directions, so any pan offset finds a full
  // screen's worth. Made once; each pan is a copy inside the X server.
  Pixmap noise = None;
  if (motion) {
    int nw = 2 * w, nh = 2 * h;
    noise = XCreatePixmap(d, win, nw, nh, DefaultDepth(d, scr));
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0, nullptr, nw, 64, 32, 0);
    img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * 64));
    std::mt19937 rng(42);
    for (int y = 0; y < nh; y += 64) {
      // Blocks of 4x4 pixels: detail an encoder must spend bits on, not pure per-pixel noise.
      for (int yy = 0; yy < 64; yy += 4)
        for (int x = 0; x < nw; x += 4) {
          unsigned long px = rng() & 0xffffff;
          for (int dy = 0; dy < 4; ++dy)
            for (int dx = 0; dx < 4; ++dx) XPutPixel(img, x + dx, yy + dy, px);
        }
      XPutImage(d, noise, black, img, 0, 0, 0, y, nw, 64);
    }
    XDestroyImage(img);
  }
  XSync(d, False);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("painting the clock on %dx%d at %d Hz%s\n", w, h, hz, motion ? " over a moving background" : "");
  std::fflush(stdout);

  const std::int64_t period = 1'000'000'000 / hz;
  std::int64_t next = nowNs(CLOCK_MONOTONIC);
  std::vector<double> paintMs;  // clock read until the X server has done the copy
  long paints = 0, late = 0;
  std::int64_t nextPan = next;
  int panX = 0, panY = 0;
  while (!stopping) {
    timespec ts{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) continue;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose && e.xexpose.count == 0) XClearWindow(d, win);
    }
    std::int64_t started = nowNs(CLOCK_REALTIME);
    auto c = cells(static_cast<std::uint32_t>(started / 1'000'000) & ((1u << kBits) - 1));
    for (int i = 0; i < kCells; ++i) {
      int x0 = i * w / kCells, x1 = (i + 1) * w / kCells;
      XFillRectangle(d, band, c[i] ? white : black, x0, 0, x1 - x0, bandH);
    }
    XCopyArea(d, band, win, black, 0, 0, w, bandH, 0, bandY);
    XSync(d, False);
    paintMs.push_back((nowNs(CLOCK_REALTIME) - started) / 1e6);
    // The background after the code, so the code's timing does not wait for it.
    if (motion && nowNs(CLOCK_MONOTONIC) >= nextPan) {
      panX = (panX + 7) % w;
      panY = (panY + 5) % h;
      XCopyArea(d, noise, win, black, panX, panY, w, bandY, 0, 0);
      XCopyArea(d, noise, win, black, panX, panY + bandY + bandH, w, h - bandY - bandH, 0, bandY + bandH);
      XFlush(d);
      nextPan += 1'000'000'000 / 60;
      if (nowNs(CLOCK_MONOTONIC) > nextPan) nextPan = nowNs(CLOCK_MONOTONIC) + 1'000'000'000 / 60;
    }
    ++paints;
    next += period;
    // Behind by more than a paint (the machine was busy): start afresh rather than catch up.
    if (std::int64_t now = nowNs(CLOCK_MONOTONIC); now - next > period) {
      ++late;
      next = now + period;
    }
  }
  std::printf("clockpaint: %ld paints, %ld late; clock read to paint done: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              paints, late, percentile(paintMs, 0.5), percentile(paintMs, 0.99), percentile(paintMs, 1.0));
  XFreePixmap(d, band);
  if (noise != None) XFreePixmap(d, noise);
  XFreeGC(d, black);
  XFreeGC(d, white);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}
