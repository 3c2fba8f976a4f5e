#pragma once
// Hashing of the diagnostics' keys, shared by the hub's observer keys and the
// console's repeat keys.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace movra::diagnostics_hash {

inline void combine_hash(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An absent text must not hash like the empty one by accident of layout;
// equality tells them apart anyway, this only keeps buckets apart.
inline std::size_t hash_optional(const std::optional<std::string>& text) noexcept {
  return text ? std::hash<std::string_view>{}(*text) : 0x51ed270b27e4d3a9ULL;
}

}  // namespace movra::diagnostics_hash
