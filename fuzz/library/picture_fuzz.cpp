#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/picture.h"

// Pictures come from the internet and from folders other programs write: every decoder and
// the normalising steps after it must refuse or handle whatever arrives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = hp::library::decodePicture(bytes);
  if (decoded) {
    const auto& img = decoded->image;
    if (img.width <= 0 || img.height <= 0 ||
        img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
      __builtin_trap();
    // The logo path runs every step: trim, shrink, encode.
    (void)hp::library::encodeArt("logo", bytes);
  }
  return 0;
}
