#include "platform/injector.h"

#include <cstring>

namespace hp::platform::sendinput {
namespace {

void put16(Record& r, std::size_t at, std::uint16_t v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Record& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// INPUT on x64: type (DWORD) at 0, the union at 8 (8-byte aligned because of dwExtraInfo).
// MOUSEINPUT: dx 8, dy 12, mouseData 16, dwFlags 20, time 24, dwExtraInfo 32.
// KEYBDINPUT: wVk 8, wScan 10, dwFlags 12, time 16, dwExtraInfo 24.
Record mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  Record r{};
  put32(r, 0, INPUT_MOUSE);
  put32(r, 8, static_cast<std::uint32_t>(dx));
  put32(r, 12, static_cast<std::uint32_t>(dy));
  put32(r, 16, data);
  put32(r, 20, flags);
  return r;
}

}  // namespace

Record keyRecord(std::uint16_t scanCode, bool down) {
  Record r{};
  put32(r, 0, INPUT_KEYBOARD);
  put16(r, 8, 0);  // no virtual key: the scan code says which key
  put16(r, 10, scanCode & 0xFF);
  std::uint32_t flags = KEYEVENTF_SCANCODE;
  if ((scanCode >> 8) == 0xE0) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  put32(r, 12, flags);
  return r;
}

Record mouseMoveRecord(int dx, int dy) { return mouse(dx, dy, 0, MOUSEEVENTF_MOVE); }

Record mouseAbsRecord(std::uint16_t x, std::uint16_t y) {
  return mouse(x, y, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE);
}

Result<Record> mouseButtonRecord(int button, bool down) {
  switch (button) {
    case 0: return mouse(0, 0, 0, down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
    case 1: return mouse(0, 0, 0, down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP);
    case 2: return mouse(0, 0, 0, down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP);
    case 3:
    case 4: return mouse(0, 0, button == 3 ? 1 : 2, down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP);
    default: return fail("unknown mouse button");
  }
}

std::vector<Record> wheelRecords(int dx, int dy) {
  std::vector<Record> out;
  // The browser counts downward as positive, Windows upward.
  if (dy != 0) out.push_back(mouse(0, 0, static_cast<std::uint32_t>(-dy), MOUSEEVENTF_WHEEL));
  if (dx != 0) out.push_back(mouse(0, 0, static_cast<std::uint32_t>(dx), MOUSEEVENTF_HWHEEL));
  return out;
}

}  // namespace hp::platform::sendinput
