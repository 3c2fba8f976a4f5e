#pragma once
// The byte buffers every glove link passes around: an owned buffer and a
// read-only view of one.

#include <cstdint>
#include <span>
#include <vector>

namespace movra {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace movra
