#include <cmath>
#include <string>

#include "algorithms/retargeting/execution/step.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"

namespace movra::algorithms {

std::expected<RetargetingSkeleton, std::string> RetargetingSkeleton::create(
    std::string side, double timestamp, const SkeletonPositions& positions,
    const SkeletonOrientations& orientations) {
  if (!std::isfinite(timestamp)) {
    return std::unexpected("retargeting skeleton timestamp must be finite");
  }
  for (std::size_t node = 0; node < kHandSkeletonNodeCount; ++node) {
    if (const auto fault = skeleton_node_fault(positions[node], orientations[node])) {
      return std::unexpected("retargeting skeleton node " + std::to_string(node) +
                             (*fault == SkeletonNodeFault::NotFinite
                                  ? " must contain finite values"
                                  : " quaternion must have non-zero norm"));
    }
  }
  // The wrist is the frame of every other node.
  if (!is_wrist_origin(positions[0], orientations[0])) {
    return std::unexpected("retargeting skeleton wrist must be origin with identity orientation");
  }
  return RetargetingSkeleton{std::move(side), timestamp, positions, orientations};
}

}  // namespace movra::algorithms
