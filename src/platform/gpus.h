#pragma once
// The PC's graphics adapters, so streaming can try the encoders of the GPUs that are really
// there first. The naming and filtering rules are portable; where the raw names come from
// (the Windows registry, Linux sysfs) is the platform's business.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::platform {

struct GPU {
  std::string Name;    // the adapter's description, trimmed
  std::string Vendor;  // "nvidia", "amd", "intel" or empty
};

// This machine's adapters; empty when nothing can be read.
std::vector<GPU> GPUs();

// Vendor key from a lower-cased adapter name ("nvidia", "amd", "intel" or empty).
std::string vendor(std::string_view lowerName);

// Applies the listing rules to raw adapter names, in order: trimmed, duplicates (ignoring
// case) listed once, and display drivers that are not real GPUs (basic, remote, virtual
// displays) left out.
std::vector<GPU> gpusFromNames(const std::vector<std::string>& names);

// Read access to the registry's local-machine hive, so the Windows listing can be exercised
// anywhere. Paths use backslashes below HKEY_LOCAL_MACHINE.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual Result<std::vector<std::string>> subkeys(std::string_view path) const = 0;
  // A text value (REG_SZ); an error for a missing value or another type.
  virtual Result<std::string> textValue(std::string_view path, std::string_view name) const = 0;
};

inline constexpr std::string_view kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// The raw DriverDesc texts of the display adapter class key's four-character subkeys.
std::vector<std::string> gpuNames(const RegistryReader& reg);

}  // namespace hp::platform
