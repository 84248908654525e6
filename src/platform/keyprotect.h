#pragma once
// Per-user data protection: a blob made by ProtectData turns back into the bytes only
// for the same user on the same machine. On Windows this is the system's data
// protection for the current user (no prompt, not machine-wide); elsewhere a key
// derived from the machine's identity and the user stands in for it.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace hp::platform {

// `entropy` is mixed into the protection: the same value must be given to unprotect.
Result<std::vector<std::uint8_t>> ProtectData(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy);

// Fails for a blob from another user or machine, one made with other entropy, or a
// damaged one.
Result<std::vector<std::uint8_t>> UnprotectData(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy);

}  // namespace hp::platform
