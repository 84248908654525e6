#pragma once
// What a start prints to its terminal: the addresses to open on other devices, a QR code of
// the first one, and while nobody has an account the setup code a phone needs to make the
// first one. The code goes only to the person at the PC, never into the log.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "qr/qr.h"

namespace hp::ui {

// Home-network addresses first (what a phone can reach), then the PC's own loopback
// address, then the secure address when there is one; each address once.
std::vector<std::string> startupAddresses(const std::vector<std::string>& lan, const std::string& loopback,
                                          const std::string& secure);

// The symbol drawn with Unicode half blocks, two module rows per text line, with a quiet
// zone of `quiet` modules. Each line sets black on white itself, so the code reads the same
// on dark and light terminals; a block glyph (upper, lower or full) marks dark modules.
inline constexpr int QuietModules = 4;
std::vector<std::string> qrLines(const qr::Code& code, int quiet = QuietModules);

// The setup code as people read it: split after three characters.
std::string spacedCode(std::string_view code);

// The whole text. For a terminal: the addresses, the QR code of the first and, when
// `setupCode` is not empty, the code with what to do with it. Otherwise one bare address
// per line and nothing else (a log collector or a script reads it; the code stays out).
std::string startupText(const std::vector<std::string>& addresses, std::string_view setupCode, bool terminal);

// Asks a yes/no question on the terminal: `question`, then " [y/N] ". Only an answer
// starting with y or Y is yes; an empty line or the end of input is no.
bool askYesNo(std::istream& in, std::ostream& out, std::string_view question);

}  // namespace hp::ui
