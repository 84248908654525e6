#pragma once
// Secure random bytes from the kernel's generator. Every secret the program makes (tokens,
// keys, salts, setup codes) comes from here, never from <random>.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/encoding.h"
#include "core/error.h"

namespace hp {

// Fills `out` completely (short reads and interrupted calls are retried).
Result<void> fillRandom(std::span<std::uint8_t> out);
Result<Bytes> randomBytes(std::size_t n);
// `n` random bytes as base64url without padding: 32 bytes give the 43-character tokens
// used for sessions, invites, devices and tickets.
Result<std::string> randomToken(std::size_t n = 32);

}  // namespace hp
