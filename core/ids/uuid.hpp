#pragma once

// Random identifiers: version 4 for capture and calibration ids and for
// temporary-name tokens, version 7 (time-ordered) for the package store's
// staging and trash names. Both draw from the OS's cryptographic generator.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/fs.hpp"

namespace movra::ids {

// A version-4 id as 32 lower-case hex digits, no hyphens: the 13th digit is
// '4', the 17th one of 8, 9, a, b. Fails only when the OS refuses random bytes.
std::expected<std::string, platform::IoError> random_uuid_hex();

// A version-7 id: the 48-bit Unix time in milliseconds `unix_ms`, then random
// bits, with version 7 and variant 10.
struct Uuid7 {
  std::uint8_t bytes[16] = {};
  // "xxxxxxxx-xxxx-7xxx-yxxx-xxxxxxxxxxxx", 36 characters, lower case.
  std::string hyphenated() const;
  // The same 32 digits without hyphens.
  std::string hex() const;
};
std::expected<Uuid7, platform::IoError> new_uuid7(std::uint64_t unix_ms);
// new_uuid7 at the platform's wall clock.
std::expected<Uuid7, platform::IoError> new_uuid7();

}  // namespace movra::ids
