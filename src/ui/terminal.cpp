/*
 * Builds the text a start prints, as plain strings; only askYesNo touches streams. startupText
 * lists the addresses it is given and turns the front one into a QR code through qrLines, so the
 * order of that list decides what a phone scans. None of it keeps state between calls.
 */
#include "ui/terminal.h"

#include <algorithm>
#include <istream>
#include <ostream>

namespace hp::ui {

std::vector<std::string> startupAddresses(const std::vector<std::string>& lan, const std::string& loopback,
                                          const std::string& secure) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& a) {
    // Empty strings are skipped, so a missing secure address can be passed as "". A repeat keeps
    // its first place.
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& a : lan) add(a);
  add(loopback);
  add(secure);
  return out;
}

std::vector<std::string> qrLines(const qr::Code& code, int quiet) {
  // A symbol of 21 modules with a quiet zone of 4 gives 29 rows, hence 15 text lines; the last has
  // no lower row, which counts as light.
  const int side = code.size + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    // The bounds come first, so code.dark is asked only about modules inside the symbol.
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
  };
  std::vector<std::string> lines;
  for (int y = 0; y < side; y += 2) {
    std::string line = "\x1b[30;107m";  // black on bright white
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = y + 1 < side && dark(x, y + 1);
      if (top && bottom) line += "\u2588";
      else if (top) line += "\u2580";
      else if (bottom) line += "\u2584";
      else line += ' ';
    }
    line += "\x1b[0m";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string spacedCode(std::string_view code) {
  // "482913" becomes "482 913"; three characters or fewer get no trailing space.
  if (code.size() <= 3) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string startupText(const std::vector<std::string>& addresses, std::string_view setupCode, bool terminal) {
  std::string out;
  if (!terminal) {
    for (const auto& a : addresses) out += a + "\n";
    return out;
  }
  if (addresses.empty()) {
    out += "Hearthplay is running, but this PC has no address other devices can reach.\n";
  } else {
    out += "Hearthplay is running. On any device at home, open:\n\n";
    for (const auto& a : addresses) out += "    " + a + "\n";
    out += "\n";
    // If encoding fails, the addresses above still stand alone.
    if (auto code = qr::Encode(addresses.front())) {
      out += "Or scan this with a phone's camera:\n\n";
      for (const auto& l : qrLines(*code)) out += "  " + l + "\n";
      out += "\n";
    }
  }
  if (!setupCode.empty()) {
    out += "Setup code: " + spacedCode(setupCode) + "\n";
    out += "Nobody has an account yet. Open the address on a phone or another computer and enter this code to "
           "create the first one, the household's admin.\n";
  }
  return out;
}

bool askYesNo(std::istream& in, std::ostream& out, std::string_view question) {
  out << question << " [y/N] " << std::flush;
  std::string line;
  if (!std::getline(in, line)) {
    out << "\n";
    return false;
  }
  // A blank line yields npos, which must be ruled out before indexing.
  const auto start = line.find_first_not_of(" \t");
  return start != std::string::npos && (line[start] == 'y' || line[start] == 'Y');
}

}  // namespace hp::ui
