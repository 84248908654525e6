#pragma once
// The master key: 32 random bytes made on the first start and kept in "master.key" in
// the data folder, protected by the operating system for the current user, so a copy
// of the data folder is useless on another machine or under another account. Only the
// application reads it, once, to build the vault.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace hp::keystore {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kKeyFile = "master.key";

// Mixed into the protection of every key file. Not a secret (it is the same in every
// installation); it must never change, or existing key files no longer unlock.
inline constexpr std::array<std::uint8_t, 25> kProtectEntropy = {
    'h', 'e', 'a', 'r', 't', 'h', 'p', 'l', 'a', 'y', '.', 'm', 'a',
    's', 't', 'e', 'r', '-', 'k', 'e', 'y', '.', 'v', '0', '1'};

// Reads and unprotects the key in dataDir, creating it on first use. A key file that
// does not unlock is left as it is: the data it protects is worth more than a fresh key.
Result<Key> Load(const std::filesystem::path& dataDir);

}  // namespace hp::keystore
