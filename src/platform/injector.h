#pragma once
// Keyboard and mouse input injected into the desktop as if it came from local devices.
//
// Keys are named by PC scan codes (IBM PC/AT set 1 make codes; 0xE0 in the high byte marks
// an extended key), so the browser's physical key codes map to the same physical keys on
// every keyboard layout. Mouse buttons and wheel deltas follow the browser's conventions.
//
// The Windows form of each operation is one SendInput record; their byte layout is built
// here, portably, so it can be checked anywhere.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace hp::platform {

class DesktopInput {
 public:
  // Releases whatever this object still holds down.
  virtual ~DesktopInput() = default;

  // An unknown scan code is an error. A press of a key this object already holds is not
  // sent again: the system's own key repeat produces the repeats.
  virtual Result<void> key(std::uint16_t scanCode, bool down) = 0;
  virtual Result<void> mouseMove(int dx, int dy) = 0;
  // 0..65535 across the primary monitor, both axes.
  virtual Result<void> mouseAbs(std::uint16_t x, std::uint16_t y) = 0;
  // 0 primary (left), 1 auxiliary (middle), 2 secondary (right), 3 back, 4 forward.
  virtual Result<void> mouseButton(int button, bool down) = 0;
  // In wheel units (120 per notch); dy > 0 scrolls down, dx > 0 scrolls right.
  virtual Result<void> wheel(int dx, int dy) = 0;
};

// Input for the desktop this program runs on.
Result<std::unique_ptr<DesktopInput>> OpenDesktopInput();

// ---- Windows SendInput records (x64 INPUT: 40 bytes, little-endian) ----------------------
namespace sendinput {

inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr std::size_t kRecordBytes = 40;
using Record = std::array<std::uint8_t, kRecordBytes>;

Record keyRecord(std::uint16_t scanCode, bool down);
Record mouseMoveRecord(int dx, int dy);
Record mouseAbsRecord(std::uint16_t x, std::uint16_t y);
// "unknown mouse button" outside 0..4.
Result<Record> mouseButtonRecord(int button, bool down);
// Vertical first, then horizontal; each sent (and checked) on its own. Empty for (0, 0).
std::vector<Record> wheelRecords(int dx, int dy);

}  // namespace sendinput
}  // namespace hp::platform
