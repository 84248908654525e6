/*
 * Checks the SendInput byte layout by building records and reading their fields back at fixed
 * offsets. The expected offsets are written out here as plain numbers instead of being shared with
 * the builder, so a field that moves makes a test fail. Tables cover keys and mouse actions, and
 * wheel records are checked for sign and order.
 */
#include <gtest/gtest.h>

#include "platform/injector.h"

namespace hp::platform::sendinput {
namespace {

std::uint32_t u32(const Record& r, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because as a plain int a value of 0x80
  // or more would be shifted into the sign bit.
  return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}
std::uint16_t u16(const Record& r, std::size_t at) { return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8)); }

TEST(SendInputRecords, KeyboardRecordsCarryScanCodeAndFlags) {
  struct Case {
    std::uint16_t scan;
    bool down;
    std::uint32_t flags;
  } cases[] = {
      {0x1E, true, KEYEVENTF_SCANCODE},                                           // KeyA pressed
      {0x1E, false, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP},                        // KeyA released
      {0xE04B, true, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY},                 // ArrowLeft
      {0xE05B, false, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP},  // MetaLeft
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan);
    const Record r = keyRecord(c.scan, c.down);
    EXPECT_EQ(u32(r, 0), INPUT_KEYBOARD);
    EXPECT_EQ(u16(r, 8), 0u);  // no virtual key
    // The 0xE0 prefix does not go into the scan field: 0xE04B leaves 0x4B here and shows up as the
    // extended flag below.
    EXPECT_EQ(u16(r, 10), c.scan & 0xFF);
    EXPECT_EQ(u32(r, 12), c.flags);
    for (std::size_t i = 16; i < kRecordBytes; ++i) EXPECT_EQ(r[i], 0) << i;  // time, extra info
  }
}

TEST(SendInputRecords, MouseRecords) {
  struct Case {
    const char* name;
    Record r;
    std::int32_t dx, dy;
    std::uint32_t data, flags;
  };
  // Dereferences the result unchecked, so it is for buttons 0 to 4.
  auto button = [](int b, bool down) { return *mouseButtonRecord(b, down); };
  const Case cases[] = {
      {"relative move", mouseMoveRecord(-5, 7), -5, 7, 0, MOUSEEVENTF_MOVE},
      {"absolute", mouseAbsRecord(65535, 1), 65535, 1, 0, 0x8001},
      {"left down", button(0, true), 0, 0, 0, MOUSEEVENTF_LEFTDOWN},
      {"middle up", button(1, false), 0, 0, 0, MOUSEEVENTF_MIDDLEUP},
      {"right down", button(2, true), 0, 0, 0, MOUSEEVENTF_RIGHTDOWN},
      {"back down", button(3, true), 0, 0, 1, MOUSEEVENTF_XDOWN},
      {"forward up", button(4, false), 0, 0, 2, MOUSEEVENTF_XUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(u32(c.r, 0), INPUT_MOUSE);
    // Fields are read as unsigned, so the cast brings back the sign: -5 is stored as 0xFFFFFFFB.
    EXPECT_EQ(static_cast<std::int32_t>(u32(c.r, 8)), c.dx);
    EXPECT_EQ(static_cast<std::int32_t>(u32(c.r, 12)), c.dy);
    EXPECT_EQ(u32(c.r, 16), c.data);
    EXPECT_EQ(u32(c.r, 20), c.flags);
  }
  // 5 is the first number past the known buttons.
  auto bad = mouseButtonRecord(5, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown mouse button");
}

TEST(SendInputRecords, WheelTurnsBrowserDeltasIntoWindowsOnes) {
  // Downward scrolling in the browser is positive; Windows counts upward.
  auto v = wheelRecords(0, 120);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(u32(v[0], 20), MOUSEEVENTF_WHEEL);
  EXPECT_EQ(static_cast<std::int32_t>(u32(v[0], 16)), -120);

  auto h = wheelRecords(30, 0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(u32(h[0], 20), MOUSEEVENTF_HWHEEL);
  EXPECT_EQ(static_cast<std::int32_t>(u32(h[0], 16)), 30);

  auto both = wheelRecords(-40, -240);
  ASSERT_EQ(both.size(), 2u);  // vertical first
  // The vertical delta changes sign, -240 to 240, while the horizontal one keeps its own.
  EXPECT_EQ(static_cast<std::int32_t>(u32(both[0], 16)), 240);
  EXPECT_EQ(static_cast<std::int32_t>(u32(both[1], 16)), -40);
  EXPECT_TRUE(wheelRecords(0, 0).empty());
}

}  // namespace
}  // namespace hp::platform::sendinput
