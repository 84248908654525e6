#include "platform/screen.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None) would break its headers.
#include <X11/Xlib.h>

namespace hp::platform {
namespace {

TEST(PrimaryMonitor, SizeOfTheDisplayOrAnErrorWithoutOne) {
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) GTEST_SKIP() << "DISPLAY is not set (scripts/test starts a virtual display)";
  const std::string display = env;

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // The test display has one monitor, so the primary one is the whole screen.
  const MonitorSize screen{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  auto size = PrimaryMonitorSize();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, screen);

  ::unsetenv("DISPLAY");
  auto none = PrimaryMonitorSize();
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("DISPLAY"), std::string::npos);
}

}  // namespace
}  // namespace hp::platform
