#pragma once
// The Linux key and button numbering behind the XTest injector, split out for tests.

#include <cstdint>
#include <optional>

namespace hp::platform::linuxinput {

// Set-1 make code (0xE0xx for extended keys) → Linux input key code (KEY_*); nullopt when
// the key has none. With the evdev keymap an X keycode is this plus 8.
std::optional<int> linuxKeyCode(std::uint16_t scanCode);

// Browser button number → X pointer button (1 left, 2 middle, 3 right, 8 back, 9 forward).
std::optional<unsigned> xButton(int button);

// Wheel units accumulated per axis; whole notches (120 units) come out, the rest is kept
// for the next delta so slow touchpad scrolling still turns into notches.
class WheelNotches {
 public:
  // Signed notches for this delta (positive: down or right).
  int add(int delta);

 private:
  int rest_ = 0;
};

}  // namespace hp::platform::linuxinput
