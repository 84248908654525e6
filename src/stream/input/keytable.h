#pragma once
// The browser's physical key codes (KeyboardEvent.code) this program injects, with the PC
// scan code of each (set-1 make code; 0xE0 in the high byte marks an extended key).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace hp::stream {

inline constexpr std::size_t kKeyCount = 104;

// The scan code of a supported key; nullopt for every other code.
std::optional<std::uint16_t> scanCode(std::string_view code);

// The whole table, in scan-code order (for tests and tools).
const std::pair<std::string_view, std::uint16_t> (&keyTable())[kKeyCount];

}  // namespace hp::stream
