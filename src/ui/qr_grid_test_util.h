#pragma once
// Reads a QR code drawn with half blocks back into modules, the way a camera would see the
// grid: escape sequences dropped, a block glyph dark, a blank light.

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qr/qr.h"

namespace hp::ui::testing {

inline std::string stripEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

// One text line as columns of (top dark, bottom dark); nullopt when it holds anything but
// blanks and half/full blocks.
inline std::optional<std::vector<std::pair<bool, bool>>> blockRow(std::string_view line) {
  static const std::string full = "\u2588", upper = "\u2580", lower = "\u2584";
  std::vector<std::pair<bool, bool>> cols;
  bool anyBlock = false;
  for (size_t i = 0; i < line.size();) {
    auto at = line.substr(i);
    if (at[0] == ' ') cols.emplace_back(false, false), i += 1;
    else if (at.starts_with(full)) cols.emplace_back(true, true), i += full.size(), anyBlock = true;
    else if (at.starts_with(upper)) cols.emplace_back(true, false), i += upper.size(), anyBlock = true;
    else if (at.starts_with(lower)) cols.emplace_back(false, true), i += lower.size(), anyBlock = true;
    else return std::nullopt;
  }
  if (!anyBlock) return std::nullopt;
  return cols;
}

// The full picture (quiet zone included) from consecutive lines of blocks in `text`, first
// run of such lines only; rows of modules, true = dark.
inline std::vector<std::vector<bool>> blockPicture(std::string_view text) {
  std::vector<std::vector<bool>> rows;
  bool started = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = stripEscapes(text.substr(pos, end - pos));
    // Blank lines of the quiet zone are left out; cropSymbol finds the symbol anyway.
    auto row = blockRow(line);
    if (row) {
      std::vector<bool> top, bottom;
      for (auto [t, b] : *row) top.push_back(t), bottom.push_back(b);
      rows.push_back(std::move(top));
      rows.push_back(std::move(bottom));
      started = true;
    } else if (started) {
      break;
    }
    pos = end + 1;
  }
  return rows;
}

// The symbol inside a picture: the smallest square around the dark modules.
inline qr::Code cropSymbol(const std::vector<std::vector<bool>>& rows) {
  int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
  for (int y = 0; y < int(rows.size()); ++y)
    for (int x = 0; x < int(rows[y].size()); ++x)
      if (rows[y][x]) minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
  qr::Code c;
  if (maxX < 0) return c;
  c.size = std::max(maxX - minX, maxY - minY) + 1;
  c.modules.assign(size_t(c.size) * c.size, 0);
  for (int y = 0; y < c.size; ++y)
    for (int x = 0; x < c.size; ++x) {
      int px = minX + x, py = minY + y;
      if (py < int(rows.size()) && px < int(rows[py].size()) && rows[py][px]) c.modules[size_t(y) * c.size + x] = 1;
    }
  return c;
}

// A greyscale picture of a symbol, 8 pixels a module with a 4-module white margin, for a
// real reader (zbarimg).
inline bool writePGM(const qr::Code& c, const std::string& path) {
  const int scale = 8, margin = 4, side = (c.size + 2 * margin) * scale;
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << side << " " << side << "\n255\n";
  for (int py = 0; py < side; ++py)
    for (int px = 0; px < side; ++px) {
      int x = px / scale - margin, y = py / scale - margin;
      bool dark = x >= 0 && y >= 0 && x < c.size && y < c.size && c.dark(x, y);
      f.put(dark ? char(0) : char(255));
    }
  return bool(f);
}

}  // namespace hp::ui::testing
