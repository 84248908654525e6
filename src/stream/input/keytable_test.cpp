#include <set>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/linux/injector_linux.h"
#endif
#include "stream/input/keytable.h"

namespace hp::stream {
namespace {

TEST(KeyTable, CodesAndScanCodes) {
  std::set<std::string_view> names;
  std::set<std::uint16_t> scans;
  for (auto [name, scan] : keyTable()) {
    names.insert(name);
    scans.insert(scan);
    EXPECT_EQ(scanCode(name), scan) << name;
#ifndef _WIN32
    // Every key reaches a key on this system too (Windows takes the scan codes as they are).
    EXPECT_TRUE(platform::linuxinput::linuxKeyCode(scan)) << name;
#endif
  }
  EXPECT_EQ(names.size(), 104u);
  EXPECT_EQ(scans.size(), 104u);
  EXPECT_EQ(scanCode("Escape"), 0x01);
  EXPECT_EQ(scanCode("NumpadDecimal"), 0x53);
  EXPECT_EQ(scanCode("IntlBackslash"), 0x56);
  EXPECT_EQ(scanCode("ContextMenu"), 0xE05D);
  for (const char* missing : {"Pause", "F13", "keya", "", "KeyA "}) EXPECT_EQ(scanCode(missing), std::nullopt) << missing;
}

}  // namespace
}  // namespace hp::stream
