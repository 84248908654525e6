#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/scan.h"

namespace {

// Visits every node the way the scanners do: by lower-cased key lookups.
void walk(const hp::library::vdfNode& n, int depth) {
  if (depth > 600) __builtin_trap();  // deeper than the parser allows
  for (size_t i = 0; i < n.Order.size(); ++i) {
    const hp::library::vdfNode* c = n.Get({n.Order[i]});
    if (c != &n.Children[i]) __builtin_trap();  // a key must find its own node
    walk(*c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto root = hp::library::parseVDF(std::string_view(reinterpret_cast<const char*>(data), size));
  if (root) walk(*root, 0);
  return 0;
}
