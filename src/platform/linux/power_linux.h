#pragma once
// The Linux adapter choice, over any folder laid out like /sys/class/net so tests can build one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/power.h"

namespace hp::platform::linuxpower {

// Whether the named interface wakes on a magic packet now (the kernel's ethtool query).
using MagicQuery = std::function<bool(const std::string& name)>;
bool magicOnByEthtool(const std::string& name);

// Physical (has a device behind it), up (operstate "up"), wired before wireless, then in
// interface-number order.
std::optional<NetAdapter> activeAdapterIn(const std::filesystem::path& classNet, const MagicQuery& magic);

}  // namespace hp::platform::linuxpower
