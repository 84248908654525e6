#include <gtest/gtest.h>

#include "platform/linux/injector_linux.h"

namespace hp::platform::linuxinput {
namespace {

TEST(LinuxKeyCodes, SetOneCodesAndExtendedKeys) {
  struct Case {
    std::uint16_t scan;
    std::optional<int> want;
  } cases[] = {
      {0x01, 1},     {0x1E, 30},    {0x56, 86},    {0x58, 88},     // Escape, A, IntlBackslash, F12
      {0xE01C, 96},  {0xE038, 100}, {0xE048, 103}, {0xE053, 111},  // NumpadEnter, AltRight, Up, Delete
      {0xE05B, 125}, {0xE05D, 127},                                // MetaLeft, ContextMenu
      {0x00, {}},    {0x54, {}},    {0x59, {}},    {0xE02A, {}},   {0xE11D, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(linuxKeyCode(c.scan), c.want) << std::hex << c.scan;
}

TEST(WheelNotches, WholeNotchesWithTheRestCarried) {
  WheelNotches w;
  EXPECT_EQ(w.add(240), 2);
  EXPECT_EQ(w.add(-120), -1);
  EXPECT_EQ(w.add(50), 0);   // a touchpad's small steps add up
  EXPECT_EQ(w.add(50), 0);
  EXPECT_EQ(w.add(50), 1);
  EXPECT_EQ(w.add(-30), 0);  // 30 left over, then back to 0
  EXPECT_EQ(w.add(-120), -1);
}

TEST(XButtons, BrowserNumbering) {
  EXPECT_EQ(xButton(0), 1u);
  EXPECT_EQ(xButton(1), 2u);
  EXPECT_EQ(xButton(2), 3u);
  EXPECT_EQ(xButton(3), 8u);
  EXPECT_EQ(xButton(4), 9u);
  EXPECT_EQ(xButton(5), std::nullopt);
}

}  // namespace
}  // namespace hp::platform::linuxinput
