/*
 * Checks the event list built from a pad state against the kernel's input codes, then the virtual
 * pads behind /dev/uinput. The conversion test runs anywhere. The two device tests depend on the
 * machine: one needs a writable device node, the other needs it absent, so at most one of them
 * runs and the other skips.
 */
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/gamepad_linux.h"

namespace hp::platform::linuxpad {
namespace {

// A missing event is recorded as a failure before 0 is returned, so a case that wants 0 can't pass
// because the event was left out.
int valueOf(const std::vector<PadEvent>& ev, std::uint16_t type, std::uint16_t code) {
  for (auto e : ev)
    if (e.type == type && e.code == code) return e.value;
  ADD_FAILURE() << "no event " << type << ":" << code;
  return 0;
}

TEST(PadEvents, XboxLayoutForTheKernel) {
  PadState s;
  s.Buttons = pad::A | pad::Y | pad::Guide | pad::Up | pad::Right;
  s.LT = 200;
  s.LX = -32768;
  s.LY = 32767;   // full up: the kernel counts down as positive
  // The flip has to fit 16 bits: plain negation of -32768 would be 32768. The expected pairs,
  // 32767 to -32768 and -32768 to 32767, match -1 - v.
  s.RY = -32768;
  const auto ev = padEvents(s);
  EXPECT_EQ(ev.back(), (PadEvent{EV_SYN, SYN_REPORT, 0}));
  // Y is BTN_WEST because the kernel header gives BTN_Y that value. The zero rows check that
  // released buttons are listed too.
  struct Case {
    std::uint16_t type, code;
    int want;
  } cases[] = {
      {EV_KEY, BTN_SOUTH, 1}, {EV_KEY, BTN_WEST, 1},  {EV_KEY, BTN_MODE, 1},   {EV_KEY, BTN_EAST, 0},
      {EV_KEY, BTN_START, 0}, {EV_ABS, ABS_X, -32768}, {EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_RY, 32767},
      {EV_ABS, ABS_Z, 200},   {EV_ABS, ABS_RZ, 0},     {EV_ABS, ABS_HAT0X, 1},  {EV_ABS, ABS_HAT0Y, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(ev, c.type, c.code), c.want) << c.type << ":" << c.code;

  s.Buttons = pad::Left | pad::Down | pad::Right;  // opposite directions cancel
  EXPECT_EQ(valueOf(padEvents(s), EV_ABS, ABS_HAT0X), 0);
  EXPECT_EQ(valueOf(padEvents(s), EV_ABS, ABS_HAT0Y), 1);
}

TEST(UinputPads, PlugAndUnplug) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput on this machine";
  ASSERT_TRUE(ControllerDriverPresent());
  auto pads = OpenVirtualPads();
  ASSERT_TRUE(pads) << pads.error().message();
  // Press pad 0, bring in pad 1, then release pad 0: both indexes must work side by side.
  EXPECT_TRUE((*pads)->report(0, PadState{pad::A}));
  EXPECT_TRUE((*pads)->report(1, PadState{}));
  EXPECT_TRUE((*pads)->report(0, PadState{}));
}

TEST(UinputPads, MissingDriverIsNamed) {
  if (::access("/dev/uinput", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput";
  EXPECT_FALSE(ControllerDriverPresent());
  auto pads = OpenVirtualPads();
  ASSERT_FALSE(pads);
  EXPECT_EQ(pads.error().message(),
            "the uinput controller driver isn't available: open /dev/uinput: No such file or directory");
}

}  // namespace
}  // namespace hp::platform::linuxpad
