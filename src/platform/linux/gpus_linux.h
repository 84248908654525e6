#pragma once
// Linux GPU listing from sysfs, split out so a test can point it at a small tree.

#include <filesystem>
#include <string>
#include <vector>

namespace hp::platform::linuxgpu {

// Names of the display-class PCI devices (class 0x03xxxx) under `pciDevices`
// (normally /sys/bus/pci/devices), in directory order. A name comes from the PCI id
// database `pciIds` when it lists the device, else from the vendor id ("NVIDIA GPU 10de:2484").
std::vector<std::string> sysfsGPUNames(const std::filesystem::path& pciDevices, const std::filesystem::path& pciIds);

}  // namespace hp::platform::linuxgpu
