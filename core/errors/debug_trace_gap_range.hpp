#pragma once
// A run of debug trace records that were lost before they could be written,
// as the trace reports it.

#include <cstdint>
#include <nlohmann/json.hpp>

namespace movra {

struct DebugTraceGapRange {
  std::uint64_t start_sequence = 0;  // first missing record sequence
  std::uint64_t end_sequence = 0;    // last missing record sequence

  // {"start_sequence": n, "end_sequence": m}, both unsigned numbers.
  [[nodiscard]] nlohmann::json to_value() const;

  bool operator==(const DebugTraceGapRange&) const = default;
};

}  // namespace movra
