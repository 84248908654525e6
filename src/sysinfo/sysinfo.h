#pragma once
// What the PC has: its graphics adapters, as the admin page and the encoder order see them.

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gpus.h"

namespace hp::sysinfo {

using GPU = platform::GPU;

// The adapters that are really there (no basic, remote or virtual displays), each once.
std::vector<GPU> GPUs();

// [{"name": ..., "vendor": ...}, ...]; an empty list (never null) when there is none.
nlohmann::json toJSON(const std::vector<GPU>& gpus);

}  // namespace hp::sysinfo
