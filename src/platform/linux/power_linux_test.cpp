/*
 * Tests the choice of network adapter and the hold that keeps the PC awake. FakeNet builds a
 * temporary folder tree in the shape of /sys/class/net, so activeAdapterIn can be given known
 * interfaces and a fake magic-packet query in place of the ethtool one. The remaining tests ask
 * the real machine. The two Logind tests split on PowerServiceReachable, one needing a system bus
 * and the other its absence.
 */
#include "platform/linux/power_linux.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/testing/tempdir.h"
#include "platform/power.h"

namespace hp::platform {
namespace {

namespace fs = std::filesystem;

// A folder laid out like /sys/class/net.
struct FakeNet {
  hp::testing::TempDir dir{"hp-net-"};
  struct Iface {
    std::string name;
    int index;
    bool physical;
    std::string state;
    bool wireless;
    std::string driver;
  };
  // A virtual interface gets no device entry, which is what makes activeAdapterIn pass over it
  // even when its state is up, as with docker0.
  void add(const Iface& i) {
    fs::path d = dir.path / i.name;
    fs::create_directories(d);
    std::ofstream(d / "operstate") << i.state << "\n";
    std::ofstream(d / "ifindex") << i.index << "\n";
    std::ofstream(d / "address") << "a4:bb:6d:0f:1e:" << i.index << "\n";
    if (i.physical) {
      fs::create_directories(dir.path / "devices" / i.name);
      fs::create_directories(dir.path / "drivers" / i.driver);
      fs::create_directory_symlink(dir.path / "devices" / i.name, d / "device");
      // The driver link sits in the device folder, so it is reached as device/driver under the
      // interface; the last part of its target, such as e1000e, becomes the description.
      fs::create_directory_symlink(dir.path / "drivers" / i.driver, dir.path / "devices" / i.name / "driver");
    }
    if (i.wireless) fs::create_directories(d / "wireless");
  }
};

TEST(WakeAdapter, FirstPhysicalUpAdapterWiredBeforeWireless) {
  FakeNet net;
  net.add({"lo", 1, false, "unknown", false, ""});
  net.add({"docker0", 2, false, "up", false, ""});
  net.add({"wlp2s0", 3, true, "up", true, "iwlwifi"});
  net.add({"enp4s0", 4, true, "down", false, "r8169"});
  std::set<std::string> asked;
  auto magic = [&](const std::string& n) {
    asked.insert(n);
    return true;
  };

  // Only the Wi-Fi adapter is physical and up.
  auto a = linuxpower::activeAdapterIn(net.dir.path, magic);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "wlp2s0");
  EXPECT_TRUE(a->wireless);
  EXPECT_EQ(a->description, "iwlwifi");
  EXPECT_EQ(a->mac, "a4:bb:6d:0f:1e:3");
  EXPECT_TRUE(a->magicOn);

  // A cable plugged in later wins over Wi-Fi, whatever the order of the interfaces.
  net.add({"enp5s0", 5, true, "up", false, "e1000e"});
  // This query says no where the earlier one said yes, so magicOn is seen to follow its answer.
  a = linuxpower::activeAdapterIn(net.dir.path, [](const std::string&) { return false; });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "enp5s0");
  EXPECT_FALSE(a->wireless);
  EXPECT_FALSE(a->magicOn);

  // Nothing physical up: none, and no error.
  FakeNet empty;
  empty.add({"lo", 1, false, "unknown", false, ""});
  empty.add({"enp4s0", 2, true, "down", false, "r8169"});
  EXPECT_FALSE(linuxpower::activeAdapterIn(empty.dir.path, magic));
  // A folder that can't be listed counts as having no entries and throws nothing.
  EXPECT_FALSE(linuxpower::activeAdapterIn(empty.dir.path / "missing", magic));
}

TEST(WakeAdapter, ThisMachineAnswersWithoutError) {
  // Whatever the machine has, asking never fails; the ethtool query of a virtual or missing
  // interface says "off".
  EXPECT_TRUE(ActiveNetAdapter());
  EXPECT_FALSE(linuxpower::magicOnByEthtool("lo"));
  // This name is short enough to get past the length check and reach the ioctl, which then fails.
  EXPECT_FALSE(linuxpower::magicOnByEthtool("no-such-if0"));
}

TEST(Logind, InhibitAndRelease) {
  if (!PowerServiceReachable()) GTEST_SKIP() << "no system bus here (logind can't be asked)";
  ASSERT_TRUE(KeepAwake(true));
  ASSERT_TRUE(KeepAwake(true));  // held once, not twice
  EXPECT_TRUE(KeepAwake(false));
  EXPECT_TRUE(KeepAwake(false));
}

TEST(Logind, WithoutASystemBusKeepingAwakeFailsCleanly) {
  if (PowerServiceReachable()) GTEST_SKIP() << "a system bus is here";
  auto r = KeepAwake(true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("system bus"), std::string::npos) << r.error().message();
  // Releasing needs no bus, so it succeeds even here, whereas Suspend has to connect first.
  EXPECT_TRUE(KeepAwake(false));
  EXPECT_FALSE(Suspend());
}

}  // namespace
}  // namespace hp::platform
