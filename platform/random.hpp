#pragma once

// Random bytes from the operating system's cryptographic generator, for ids
// and temporary names that must never repeat or be guessed. Never a seeded
// engine: two processes started in the same tick would draw the same names.

#include <cstddef>
#include <expected>
#include <span>

#include "platform/fs.hpp"

namespace movra::platform {

// Fills `out` entirely. Blocks only until the generator is seeded at boot.
// Fails ("read random bytes") only when the OS refuses the call. Thread-safe.
std::expected<void, IoError> random_bytes(std::span<std::byte> out);

}  // namespace movra::platform
