#include "platform/linux/injector_linux.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/injector.h"
#include "platform/linux/xdisplay_linux.h"

namespace hp::platform {
namespace linuxinput {

std::optional<int> linuxKeyCode(std::uint16_t scanCode) {
  const std::uint8_t lo = scanCode & 0xFF;
  if ((scanCode >> 8) == 0) {
    // Set-1 codes up to F12 carry the Linux numbers themselves; 0x54 and 0x55 are unused.
    if (lo >= 0x01 && lo <= 0x58 && lo != 0x54 && lo != 0x55) return lo;
    return std::nullopt;
  }
  if ((scanCode >> 8) != 0xE0) return std::nullopt;
  static constexpr std::pair<std::uint8_t, int> extended[] = {
      {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
      {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
      {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
  };
  for (auto [code, key] : extended)
    if (code == lo) return key;
  return std::nullopt;
}

std::optional<unsigned> xButton(int button) {
  static constexpr unsigned map[] = {1, 2, 3, 8, 9};
  if (button < 0 || button > 4) return std::nullopt;
  return map[button];
}

int WheelNotches::add(int delta) {
  constexpr int kNotch = 120;
  const long long sum = static_cast<long long>(rest_) + delta;
  const long long notches = sum / kNotch;  // truncates toward zero: the rest keeps its sign
  rest_ = static_cast<int>(sum - notches * kNotch);
  return static_cast<int>(notches);
}

}  // namespace linuxinput

namespace {

using namespace linuxinput;

class XTestInput final : public DesktopInput {
 public:
  explicit XTestInput(x11::DisplayPtr d) : d_(std::move(d)) {}

  ~XTestInput() override {
    std::lock_guard lk(mu_);
    for (unsigned kc : keys_) XTestFakeKeyEvent(d_.get(), kc, False, CurrentTime);
    for (unsigned b : buttons_) XTestFakeButtonEvent(d_.get(), b, False, CurrentTime);
    XSync(d_.get(), False);
  }

  Result<void> key(std::uint16_t scanCode, bool down) override {
    auto linuxKey = linuxKeyCode(scanCode);
    if (!linuxKey) return failf("unknown scan code {:#x}", scanCode);
    const unsigned kc = static_cast<unsigned>(*linuxKey + 8);
    std::lock_guard lk(mu_);
    if (down) {
      // The X server repeats a held key by itself; the browser's repeats would double it.
      if (!keys_.insert(kc).second) return ok();
    } else {
      keys_.erase(kc);
    }
    if (!XTestFakeKeyEvent(d_.get(), kc, down ? True : False, CurrentTime)) return fail("inject key: refused");
    XFlush(d_.get());
    return ok();
  }

  Result<void> mouseMove(int dx, int dy) override {
    std::lock_guard lk(mu_);
    if (!XTestFakeRelativeMotionEvent(d_.get(), dx, dy, CurrentTime)) return fail("inject mouse move: refused");
    XFlush(d_.get());
    return ok();
  }

  Result<void> mouseAbs(std::uint16_t x, std::uint16_t y) override {
    std::lock_guard lk(mu_);
    const x11::Rect m = primary();
    // 0 and 65535 land on the first and last pixel.
    const int px = m.x + static_cast<int>((static_cast<long long>(x) * (m.width - 1) + 32767) / 65535);
    const int py = m.y + static_cast<int>((static_cast<long long>(y) * (m.height - 1) + 32767) / 65535);
    if (!XTestFakeMotionEvent(d_.get(), -1, px, py, CurrentTime)) return fail("inject mouse position: refused");
    XFlush(d_.get());
    return ok();
  }

  Result<void> mouseButton(int button, bool down) override {
    auto b = xButton(button);
    if (!b) return fail("unknown mouse button");
    std::lock_guard lk(mu_);
    if (down) buttons_.insert(*b);
    else buttons_.erase(*b);
    if (!XTestFakeButtonEvent(d_.get(), *b, down ? True : False, CurrentTime))
      return fail("inject mouse button: refused");
    XFlush(d_.get());
    return ok();
  }

  Result<void> wheel(int dx, int dy) override {
    std::lock_guard lk(mu_);
    // X has no wheel axis: each notch is a click of button 4 (up), 5 (down), 6 (left) or 7 (right).
    const int down = vertical_.add(dy);
    const int right = horizontal_.add(dx);
    if (!clicks(down > 0 ? 5 : 4, std::abs(down)) || !clicks(right > 0 ? 7 : 6, std::abs(right)))
      return fail("inject wheel: refused");
    XFlush(d_.get());
    return ok();
  }

 private:
  bool clicks(unsigned button, int n) {
    for (int i = 0; i < n; ++i) {
      if (!XTestFakeButtonEvent(d_.get(), button, True, CurrentTime) ||
          !XTestFakeButtonEvent(d_.get(), button, False, CurrentTime))
        return false;
    }
    return true;
  }

  // The primary monitor, looked up again after a second so a game's mode change is followed
  // without a round trip for every pointer position.
  x11::Rect primary() {
    const auto now = std::chrono::steady_clock::now();
    if (!monitorKnown_ || now - monitorAt_ > std::chrono::seconds(1)) {
      monitor_ = x11::monitors(d_.get()).front();
      monitorAt_ = now;
      monitorKnown_ = true;
    }
    return monitor_;
  }

  std::mutex mu_;
  x11::DisplayPtr d_;
  std::set<unsigned> keys_;     // X keycodes held down by us
  std::set<unsigned> buttons_;  // X buttons held down by us
  WheelNotches vertical_, horizontal_;
  x11::Rect monitor_;
  bool monitorKnown_ = false;
  std::chrono::steady_clock::time_point monitorAt_{};
};

}  // namespace

Result<std::unique_ptr<DesktopInput>> OpenDesktopInput() {
  auto d = x11::openDisplay();
  if (!d) return wrap(d.error(), "desktop input");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d->get(), &event, &error, &major, &minor))
    return fail("desktop input: the display has no XTest extension");
  return std::unique_ptr<DesktopInput>(new XTestInput(std::move(*d)));
}

}  // namespace hp::platform
