/*
 * Builds ids by filling 16 bytes with random data, overwriting the bits the format fixes, and
 * printing lower-case hex. The fill must come first, since it writes the whole array and would
 * erase the timestamp, version and variant. A failed fill is returned as the error.
 */
#include "core/ids/uuid.hpp"

#include <array>
#include <cstddef>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace movra::ids {
namespace {

std::string hex_of(const std::uint8_t (&bytes)[16], bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      out.push_back('-');
    }
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::expected<void, platform::IoError> fill(std::uint8_t (&bytes)[16]) {
  return platform::random_bytes(std::as_writable_bytes(std::span(bytes)));
}

}  // namespace

std::expected<std::string, platform::IoError> random_uuid_hex() {
  std::uint8_t bytes[16];
  if (auto filled = fill(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  // The high half of byte 6 is the 13th hex digit; 0xab becomes 0x4b, keeping four random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return hex_of(bytes, false);
}

std::string Uuid7::hyphenated() const { return hex_of(bytes, true); }
std::string Uuid7::hex() const { return hex_of(bytes, false); }

std::expected<Uuid7, platform::IoError> new_uuid7(std::uint64_t unix_ms) {
  Uuid7 id;
  if (auto filled = fill(id.bytes); !filled) {
    return std::unexpected(filled.error());
  }
  // Most significant byte first, so ids from different milliseconds sort by time; bits above the
  // low 48 are dropped.
  for (int i = 0; i < 6; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x70);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::expected<Uuid7, platform::IoError> new_uuid7() {
  const std::int64_t ns = platform::wall_clock_unix_ns();
  // A clock before 1970 gives time 0 instead of wrapping to a huge unsigned value.
  return new_uuid7(ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000);
}

}  // namespace movra::ids
