#pragma once
// The Linux stand-in for per-user data protection, with the machine identity files and
// the user id passed in, so that a blob from "another machine" or "another user" can be
// made and refused for real in tests. Production code uses platform/keyprotect.h.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.h"

namespace hp::platform::keyprotect {

struct Identity {
  // Tried in order; the first that exists and is not empty is the machine's identity.
  std::vector<std::filesystem::path> machineIdFiles;
  std::uint32_t uid = 0;
};

// The machine-id files systemd and D-Bus keep, and the real user id of this process.
Identity currentIdentity();

Result<std::vector<std::uint8_t>> protect(const Identity& who, std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> entropy);
Result<std::vector<std::uint8_t>> unprotect(const Identity& who, std::span<const std::uint8_t> blob,
                                            std::span<const std::uint8_t> entropy);

}  // namespace hp::platform::keyprotect
