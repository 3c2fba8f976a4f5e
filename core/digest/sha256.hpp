#pragma once

// SHA-256, the one digest of the system: package integrity, the package
// store's objects and catalogs, capture and calibration files. Streamed, so a
// large file is hashed through a fixed buffer rather than read whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace movra::digest {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation. Not thread-safe; movable, not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far; the object starts over afterwards.
  Sha256Bytes finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in one call.
Sha256Bytes sha256(std::string_view bytes);
// sha256() as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Lower-case hex of any digest bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Whether `text` is exactly 64 hex digits; `lower_only` refuses 'A'..'F'.
bool is_sha256_hex(std::string_view text, bool lower_only);

}  // namespace movra::digest
