#include <cmath>
#include <string>

#include "algorithms/retargeting/execution/step.hpp"

namespace movra::algorithms {

std::expected<RetargetingSkeleton, std::string> RetargetingSkeleton::create(
    std::string side, double timestamp, const SkeletonPositions& positions,
    const SkeletonOrientations& orientations) {
  if (!std::isfinite(timestamp)) {
    return std::unexpected("retargeting skeleton timestamp must be finite");
  }
  for (std::size_t node = 0; node < kHandSkeletonNodeCount; ++node) {
    bool finite = true;
    for (const double value : positions[node]) {
      finite = finite && std::isfinite(value);
    }
    bool all_zero = true;
    for (const double value : orientations[node]) {
      finite = finite && std::isfinite(value);
      all_zero = all_zero && value == 0.0;  // -0.0 == 0.0
    }
    if (!finite) {
      return std::unexpected("retargeting skeleton node " + std::to_string(node) +
                             " must contain finite values");
    }
    if (all_zero) {
      return std::unexpected("retargeting skeleton node " + std::to_string(node) +
                             " quaternion must have non-zero norm");
    }
  }
  const auto& wrist_position = positions[0];
  const auto& wrist_orientation = orientations[0];
  // Exact comparison on purpose: the wrist is the frame of every other node.
  const bool origin = wrist_position[0] == 0.0 && wrist_position[1] == 0.0 && wrist_position[2] == 0.0;
  const bool identity = wrist_orientation[0] == 0.0 && wrist_orientation[1] == 0.0 &&
                        wrist_orientation[2] == 0.0 && wrist_orientation[3] == 1.0;
  if (!origin || !identity) {
    return std::unexpected("retargeting skeleton wrist must be origin with identity orientation");
  }
  return RetargetingSkeleton{std::move(side), timestamp, positions, orientations};
}

}  // namespace movra::algorithms
