/*
 * Turns adapter descriptions from the registry into a list of GPUs with their vendor. gpuNames
 * collects the raw texts, and gpusFromNames trims them, drops repeats and virtual or fallback
 * adapters, and labels the rest through vendor.
 */
#include "platform/gpus.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace hp::platform {
namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

}  // namespace

// Expects lower-case text, since the words are compared as they stand. The first match wins, and
// an unknown maker gives an empty string.
std::string vendor(std::string_view key) {
  if (containsAny(key, {"nvidia", "geforce", "quadro"})) return "nvidia";
  if (containsAny(key, {"amd", "radeon"})) return "amd";
  if (containsAny(key, {"intel"})) return "intel";
  return "";
}

std::vector<GPU> gpusFromNames(const std::vector<std::string>& names) {
  std::vector<GPU> out;
  std::vector<std::string> seen;
  for (const auto& raw : names) {
    auto name = trim(raw);
    auto key = lower(name);
    // Repeats are found by lower-case name, so two equal cards give one entry, spelled as the
    // first was.
    if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    if (containsAny(key, {"basic display", "basic render", "remote display", "virtual", "parsec"})) continue;
    seen.push_back(key);
    out.push_back(GPU{std::string(name), vendor(key)});
  }
  return out;
}

std::vector<std::string> gpuNames(const RegistryReader& reg) {
  std::vector<std::string> out;
  auto keys = reg.subkeys(kDisplayClassKey);
  if (!keys) return out;
  for (const auto& k : *keys) {
    if (k.size() != 4) continue;  // "Properties" and the like are not adapters
    auto desc = reg.textValue(std::string(kDisplayClassKey) + "\\" + k, "DriverDesc");
    if (desc) out.push_back(std::move(*desc));
  }
  return out;
}

}  // namespace hp::platform
