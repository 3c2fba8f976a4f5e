/*
 * Builds a hand skeleton after testing its timestamp and nodes, and words the refusal when a test
 * fails. create() runs check() and passes the fault to refusal(), so both entry points accept
 * exactly the same poses.
 */
#include <cmath>
#include <string>

#include "algorithms/retargeting/execution/step.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"

namespace movra::algorithms {

std::expected<RetargetingSkeleton, RetargetingSkeletonFault> RetargetingSkeleton::check(
    std::string side, double timestamp, const SkeletonPositions& positions,
    const SkeletonOrientations& orientations) {
  // Both tests run even when the first one fails, so a fault can carry a bad timestamp and a bad
  // node together.
  RetargetingSkeletonFault fault{.timestamp_not_finite = !std::isfinite(timestamp),
                                 .node = skeleton_node_fault(positions, orientations)};
  if (fault.timestamp_not_finite || fault.node) return std::unexpected(fault);
  return RetargetingSkeleton{std::move(side), timestamp, positions, orientations};
}

std::string RetargetingSkeleton::refusal(const RetargetingSkeletonFault& fault) {
  // A bad timestamp outranks a node fault. Testing for an absent node here also keeps the
  // dereferences below valid.
  if (fault.timestamp_not_finite || !fault.node) return "retargeting skeleton timestamp must be finite";
  const std::string what = fault.node->kind == SkeletonNodeFault::Kind::WristNotOrigin
                               ? std::string("wrist ")
                               : "node " + std::to_string(fault.node->node) + " ";
  return "retargeting skeleton " + what + std::string(fault.node->refusal());
}

std::expected<RetargetingSkeleton, std::string> RetargetingSkeleton::create(
    std::string side, double timestamp, const SkeletonPositions& positions,
    const SkeletonOrientations& orientations) {
  auto checked = check(std::move(side), timestamp, positions, orientations);
  if (!checked) return std::unexpected(refusal(checked.error()));
  return std::move(*checked);
}

}  // namespace movra::algorithms
