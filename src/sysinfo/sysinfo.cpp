/*
 * Takes the adapter list from the platform and writes it as JSON, name and vendor for each.
 */
#include "sysinfo/sysinfo.h"

namespace hp::sysinfo {

std::vector<GPU> GPUs() { return platform::GPUs(); }

nlohmann::json toJSON(const std::vector<GPU>& gpus) {
  auto out = nlohmann::json::array();
  for (const auto& g : gpus) out.push_back({{"name", g.Name}, {"vendor", g.Vendor}});
  return out;
}

}  // namespace hp::sysinfo
