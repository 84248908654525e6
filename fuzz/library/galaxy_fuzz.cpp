#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "library/scan.h"

// The first byte picks the piece type; the rest is both the date text and the piece's JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view types[] = {"title", "originalTitle", "images", "originalImages",
                                               "summary", "originalSummary", "meta", "originalMeta"};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)hp::formatJSONTime(hp::library::parseLooseTime(text));
  hp::library::gogGalaxy g;
  hp::library::applyGalaxyPiece(g, types[data[0] % 8], text);
  for (const auto& [kind, urls] : g.Art)
    for (const auto& u : urls)
      if (!u.starts_with("https://")) __builtin_trap();
  return 0;
}
