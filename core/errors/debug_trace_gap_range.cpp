// JSON form of a debug trace gap.

#include "core/errors/debug_trace_gap_range.hpp"

namespace movra {

nlohmann::json DebugTraceGapRange::to_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["start_sequence"] = start_sequence;
  value["end_sequence"] = end_sequence;
  return value;
}

}  // namespace movra
