/*
 * Builds a display name for each graphics device that sysfs lists. The device folders are sorted
 * and filtered by PCI class, and the vendor and device ids are looked up in the pci.ids text file.
 * When the file or the vendor is missing, a name is made from the ids alone. The names then go to
 * gpusFromNames, which turns them into the GPU list.
 */
#include "platform/linux/gpus_linux.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/gpus.h"

namespace hp::platform {
namespace linuxgpu {
namespace {

// A file that can't be opened gives an empty string, which the callers' checks on class and vendor
// then skip.
std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// "0x10de" → "10de"
std::string bareHex(std::string s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s.erase(0, 2);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Looks up "vendor device" in the pci.ids text format: vendor lines start in column 0,
// their devices follow indented by one tab.
std::optional<std::string> pciIdsName(const std::filesystem::path& db, const std::string& ven, const std::string& dev) {
  std::ifstream f(db);
  if (!f) return std::nullopt;
  std::string line, vendorName;
  bool inVendor = false;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // The next vendor line ends the wanted block, so the device isn't listed and the search can
      // stop.
      if (inVendor) break;
      // In "10de  NVIDIA Corporation" the id fills columns 0 to 3, two spaces follow, and the name
      // starts at column 6.
      if (line.size() > 6 && line.compare(0, 4, ven) == 0 && line[4] == ' ') {
        inVendor = true;
        vendorName = line.substr(6);
      }
      continue;
    }
    // In "\t1e87  TU104" the id starts at column 1 and the name at column 7; the length check
    // keeps substr(7) in range. A second tab marks a subsystem line, which would otherwise be read
    // as a device.
    if (!inVendor || line.size() < 7 || line[1] == '\t') continue;
    if (line.compare(1, 4, dev) == 0 && line[5] == ' ') return vendorName + " " + line.substr(7);
  }
  if (inVendor) return vendorName + " GPU " + ven + ":" + dev;
  return std::nullopt;
}

std::string fallbackName(const std::string& ven, const std::string& dev) {
  std::string maker = ven == "10de" ? "NVIDIA " : ven == "1002" ? "AMD " : ven == "8086" ? "Intel " : "";
  return maker + "GPU " + ven + ":" + dev;
}

}  // namespace

std::vector<std::string> sysfsGPUNames(const std::filesystem::path& pciDevices, const std::filesystem::path& pciIds) {
  std::vector<std::filesystem::path> devices;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop ends with the
  // entries found so far.
  for (std::filesystem::directory_iterator it(pciDevices, ec), end; !ec && it != end; it.increment(ec))
    devices.push_back(it->path());
  std::sort(devices.begin(), devices.end());  // bus order, stable across runs
  std::vector<std::string> names;
  for (const auto& d : devices) {
    auto cls = bareHex(readFirstLine(d / "class"));
    // The six digits are class, subclass and programming interface, so "030000" (VGA) and "030200"
    // (3D controller) both pass.
    if (cls.size() != 6 || !cls.starts_with("03")) continue;
    auto ven = bareHex(readFirstLine(d / "vendor"));
    auto dev = bareHex(readFirstLine(d / "device"));
    if (ven.empty()) continue;
    auto name = pciIdsName(pciIds, ven, dev);
    names.push_back(name ? *name : fallbackName(ven, dev));
  }
  return names;
}

}  // namespace linuxgpu

std::vector<GPU> GPUs() {
  std::filesystem::path db = "/usr/share/misc/pci.ids";
  // If this second path is missing too, the lookup finds nothing and the fallback names are used.
  if (std::error_code ec; !std::filesystem::exists(db, ec)) db = "/usr/share/hwdata/pci.ids";
  return gpusFromNames(linuxgpu::sysfsGPUNames("/sys/bus/pci/devices", db));
}

}  // namespace hp::platform
