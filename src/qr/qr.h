#pragma once
// QR codes for addresses and two-step set-up links: the standard symbol at error-correction
// level M, as a module matrix, and the SVG picture the web app shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::qr {

// A QR symbol: size × size modules, row-major, true = dark. No quiet zone.
struct Code {
  int size = 0;
  std::vector<std::uint8_t> modules;
  bool dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x] != 0; }
};

// Encodes `text` byte for byte at level M. Fails for empty text and for text too long for
// the largest symbol.
Result<Code> Encode(std::string_view text);

// The picture: a white square with a 4-module quiet zone on every side and one path of
// unit squares for the dark modules, in reading order.
std::string SVG(const Code& code);

}  // namespace hp::qr
