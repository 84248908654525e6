/*
 * Parses major.minor.patch versions and compares them, treating text it can't parse as never
 * newer, so a malformed version can't trigger an update.
 */
#include <charconv>

#include "core/text.h"
#include "update/update.h"

namespace hp::update {

Result<Version> parseVersion(std::string_view text) {
  std::string_view v = trim(text);
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build data goes first, so a dash inside it, as in "1.4.0+a-b", isn't taken for a pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Version out;
  std::string_view core = v;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    out.Pre = std::string(v.substr(dash + 1));
  }
  auto bad = [&] { return failf("\"{}\" is not major.minor.patch", core); };
  std::uint64_t* parts[] = {&out.Major, &out.Minor, &out.Patch};
  std::string_view rest = core;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return bad();
    const std::string_view part = last ? rest : rest.substr(0, dot);
    if (part.empty()) return bad();
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // Parsing stops at the first non-digit, so "4x" ends early; a number beyond 64 bits sets ec.
    if (ec != std::errc() || end != part.data() + part.size()) return bad();
    if (!last) rest.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return false;
  if (va->Major != vb->Major) return va->Major > vb->Major;
  if (va->Minor != vb->Minor) return va->Minor > vb->Minor;
  if (va->Patch != vb->Patch) return va->Patch > vb->Patch;
  if (va->Pre == vb->Pre) return false;
  // A release outranks its own pre-releases: 1.4.0 is newer than 1.4.0-rc2.
  if (va->Pre.empty()) return true;
  if (vb->Pre.empty()) return false;
  return va->Pre > vb->Pre;  // plain byte order: "rc10" sorts before "rc9"
}

bool isDevVersion(std::string_view v) { return v.find_first_of("-+") != std::string_view::npos; }

}  // namespace hp::update
