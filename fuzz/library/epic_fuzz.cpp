/*
 * Feeds the same bytes to the Epic manifest and catalog decoders, and traps on an art address that
 * isn't https.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The escaped text is dropped: the call only has to survive whatever the manifest decodes to.
  if (auto m = hp::library::decodeEpicManifest(text)) {
    (void)hp::library::escapePathSegment(m->CatalogNamespace + ":" + m->CatalogItemId + ":" + m->AppName);
  }
  for (const auto& [id, item] : hp::library::decodeEpicCatalog(text)) {
    for (const auto& [kind, urls] : hp::library::epicArt(item))
      for (const auto& u : urls)
        if (!u.starts_with("https://")) __builtin_trap();  // only https addresses become sources
  }
  return 0;
}
