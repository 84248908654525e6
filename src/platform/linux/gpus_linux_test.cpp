/*
 * Builds a small copy of the sysfs device tree and a short id database in a temporary folder, then
 * checks the names made from them. The devices cover a full match, a known vendor with an unlisted
 * device, an unlisted vendor and a device of another class. The names are also passed to
 * gpusFromNames to check that the vendor can still be told from them.
 */
#include "platform/linux/gpus_linux.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/gpus.h"
#include "core/testing/tempdir.h"

namespace hp::platform::linuxgpu {
namespace {

namespace fs = std::filesystem;

using hp::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // code under test reads it.
  std::ofstream(p) << text;
}

void device(const fs::path& root, const std::string& addr, const std::string& cls, const std::string& ven,
            const std::string& dev) {
  // The newline and the callers' "0x" prefix imitate sysfs, so trimming and prefix removal are
  // exercised too.
  write(root / addr / "class", cls + "\n");
  write(root / addr / "vendor", ven + "\n");
  write(root / addr / "device", dev + "\n");
}

TEST(LinuxGPUs, DisplayClassDevicesNamedFromTheIdDatabase) {
  TempDir t;
  auto root = t.path / "devices";
  device(root, "0000:00:02.0", "0x030000", "0x8086", "0x4680");  // VGA, listed in the database
  device(root, "0000:00:1f.3", "0x040300", "0x8086", "0x7ad0");  // audio: not a GPU
  device(root, "0000:01:00.0", "0x030200", "0x10de", "0x2484");  // 3D controller, device unknown
  device(root, "0000:02:00.0", "0x030000", "0x1002", "0x73bf");  // vendor not in the database
  write(t.path / "pci.ids",
        "# comment\n"
        "10de  NVIDIA Corporation\n"
        "\t1e87  TU104 [GeForce RTX 2080 Rev. A]\n"
        "8086  Intel Corporation\n"
        "\t4680  AlderLake-S GT1\n"
        "\t\t1028 0b1a  some subsystem\n");

  auto names = sysfsGPUNames(root, t.path / "pci.ids");
  // Bus order with the audio device left out.
  EXPECT_EQ(names, (std::vector<std::string>{"Intel Corporation AlderLake-S GT1", "NVIDIA Corporation GPU 10de:2484",
                                             "AMD GPU 1002:73bf"}));
  auto gpus = gpusFromNames(names);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].Vendor, "intel");
  EXPECT_EQ(gpus[1].Vendor, "nvidia");
  EXPECT_EQ(gpus[2].Vendor, "amd");

  // Without a database every name still carries its maker.
  EXPECT_EQ(sysfsGPUNames(root, t.path / "missing.ids")[0], "Intel GPU 8086:4680");
  // A missing device folder means an empty list, not an exception.
  EXPECT_TRUE(sysfsGPUNames(t.path / "nothing-here", t.path / "pci.ids").empty());
}

}  // namespace
}  // namespace hp::platform::linuxgpu
