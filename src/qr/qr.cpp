/*
 * Turns text into a module matrix through libqrencode and draws such a matrix as an SVG string;
 * the two steps share only Code, so a symbol can be used without being drawn.
 */
#include "qr/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace hp::qr {

Result<Code> Encode(std::string_view text) {
  if (text.empty()) return fail("qr: nothing to encode");
  // encodeData takes the bytes as they are (8-bit mode), so text with any byte, NUL included,
  // comes back unchanged from a reader.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> raw(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!raw) {
    int err = errno;
    if (err == ERANGE) return fail("qr: text too long for a QR code");
    return failf("qr: encode: {}", std::strerror(err));
  }
  Code code;
  code.size = raw->width;
  code.modules.resize(static_cast<size_t>(raw->width) * raw->width);
  // The lowest bit of each libqrencode byte says dark; the higher bits describe the module's role
  // and must be masked off.
  for (size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = raw->data[i] & 1;
  return code;
}

std::string SVG(const Code& code) {
  // Four modules of quiet zone on each side: a 33-module symbol gets a 41-unit box, and its module
  // 0,0 is drawn at 4,4.
  const int side = code.size + 8;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#0b0e13\" d=\"",
      side);
  for (int y = 0; y < code.size; ++y)
    for (int x = 0; x < code.size; ++x)
      if (code.dark(x, y)) fmt::format_to(std::back_inserter(out), "M{} {}h1v1h-1z", x + 4, y + 4);
  out += "\"/></svg>";
  return out;
}

}  // namespace hp::qr
