#pragma once
// Game pictures: decoding what stores and local caches hand us (untrusted bytes), fitting
// them to the box of their kind and encoding what the web app shows.
//
// Pictures are 8-bit straight (not premultiplied) RGBA in memory; 16-bit sources are
// reduced to 8 bits on decode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "library/library.h"  // ErrNotAvailable

namespace hp::library {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
  bool opaque = true;              // every alpha is 255 (what the source reports or was measured)

  bool operator==(const Image&) const = default;
};

enum class PictureFormat { PNG, JPEG, GIF, WebP };

struct Decoded {
  Image image;
  PictureFormat format = PictureFormat::PNG;
};

// PNG, JPEG, GIF (an animation's first frame) or WebP. Anything else, a damaged file or a
// picture of more than kMaxPixels gives an error (not wrapping ErrNotAvailable; encodeArt adds that).
inline constexpr std::int64_t kMaxPixels = 64LL * 1024 * 1024;
Result<Decoded> decodePicture(std::string_view bytes);

// The smallest rectangle holding every pixel with alpha ≥ 8, when it is smaller than the
// picture and at least 16 × 8; `changed` says whether it was cut.
struct Trimmed {
  Image image;
  bool changed = false;
};
Trimmed trimTransparent(const Image& img);

// Shrinks into the box keeping the aspect (rounded half up, at least 1 pixel), Catmull-Rom.
// A picture that already fits is returned as it is.
Image scaleToFit(const Image& img, int boxWidth, int boxHeight);

// Over the app's background colour #0B0E13; an opaque picture is returned as it is.
Image flatten(const Image& img);

Result<std::string> encodePNG(const Image& img);
Result<std::string> encodeJPEG(const Image& img, int quality);  // alpha ignored

// The stored box of each art kind.
struct ArtBox {
  int width, height;
};
ArtBox artBox(std::string_view kind);

struct EncodedArt {
  std::string bytes;
  std::string ext;  // ".jpg" or ".png"
};
// Decodes, checks (≥ 32 × 32), trims logos, fits the kind's box and encodes: logos as PNG,
// every other kind as JPEG (quality 86). Sources that need no change are kept byte for byte.
Result<EncodedArt> encodeArt(std::string_view kind, std::string_view bytes);

}  // namespace hp::library
