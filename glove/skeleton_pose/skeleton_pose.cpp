// The hand skeleton pose: its publishing check and its JSON forms.
#include "glove/skeleton_pose/skeleton_pose.hpp"

#include <cmath>
#include <utility>

namespace movra {
namespace {

using Kind = HandSkeletonPoseError::Kind;

// For the kinds that concern the whole pose: the index stays 0 and both names stay empty.
HandSkeletonPoseError failure(Kind kind) { return HandSkeletonPoseError{kind, 0, {}, {}}; }

// For the kinds that name a node. Only NodeName passes `expected`; the others leave it empty.
HandSkeletonPoseError node_failure(Kind kind, std::size_t index, std::string name,
                                   std::string expected = {}) {
  return HandSkeletonPoseError{kind, index, std::move(name), std::move(expected)};
}

// False as soon as one value is NaN or infinite.
template <std::size_t N>
bool all_finite(const std::array<double, N>& values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Builds one inner array per node, for positions (N = 3) and orientations (N = 4) alike. JSON has
// no NaN or infinity, so such values become null.
template <std::size_t N>
json::Value float_rows_value(const std::vector<std::array<double, N>>& rows) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    json::Value item = json::Value::array();
    for (const double v : row) item.push_back(json::finite_or_null(v));
    out.push_back(std::move(item));
  }
  return out;
}

// The streaming twin of float_rows_value. It writes the same nesting straight to the writer, so a
// change to the shape of one has to be made in the other.
template <std::size_t N>
void write_float_rows(json::TextWriter& out, const std::vector<std::array<double, N>>& rows) {
  out.begin_array();
  for (const auto& row : rows) {
    out.begin_array();
    for (const double v : row) out.number(v);
    out.end_array();
  }
  out.end_array();
}

}  // namespace

// Only NodeName uses the index and the expected name. Index 1 holding "thumb" gives "skeleton node
// 1 is thumb, expected thumb_metacarpal".
std::string HandSkeletonPoseError::message() const {
  switch (kind) {
    case Kind::TimestampNotFinite:
      return "skeleton timestamp_sec must be finite";
    case Kind::CoordinateFrame:
      return "skeleton coordinate_frame must be wrist_local";
    case Kind::NodeCount:
      return "skeleton pose must contain exactly 25 matching nodes";
    case Kind::NodeName:
      return "skeleton node " + std::to_string(node_index) + " is " + name + ", expected " + expected;
    case Kind::NodeNotFinite:
      return "skeleton node " + name + " must be finite";
    case Kind::ZeroQuaternion:
      return "skeleton node " + name + " quaternion must have non-zero norm";
    case Kind::WristNotOrigin:
      return "skeleton wrist must be origin with identity orientation";
  }
  // Reached only for a kind outside the enumerators, since every listed case returns.
  return "skeleton pose is invalid";
}

// Returns views of string literals, so the text stays valid after the fault is gone.
std::string_view SkeletonNodeFault::refusal() const noexcept {
  switch (kind) {
    case Kind::NotFinite:
      return "must contain finite values";
    case Kind::ZeroQuaternion:
      return "quaternion must have non-zero norm";
    case Kind::WristNotOrigin:
      return "must be origin with identity orientation";
  }
  return "is invalid";
}

// The loop runs over the positions and uses the same index for the orientations, and the wrist
// test reads entry 0 of both. Callers therefore settle the sizes first, as validate does with its
// node count check.
std::optional<SkeletonNodeFault> skeleton_node_fault(
    std::span<const std::array<double, 3>> positions,
    std::span<const std::array<double, 4>> orientations) noexcept {
  // The wrist's place is tested only after every node has passed, so a NaN in the last node is
  // reported ahead of a wrist that is off the origin.
  for (std::size_t node = 0; node < positions.size(); ++node) {
    const auto& q = orientations[node];
    if (!all_finite(positions[node]) || !all_finite(q))
      return SkeletonNodeFault{SkeletonNodeFault::Kind::NotFinite, node};
    // Exactly zero only: a tiny but non-zero quaternion is the caller's
    // business to normalise, and computing a norm here would underflow.
    if (q[0] == 0.0 && q[1] == 0.0 && q[2] == 0.0 && q[3] == 0.0)
      return SkeletonNodeFault{SkeletonNodeFault::Kind::ZeroQuaternion, node};
  }
  // Exact equality on purpose: -0.0 is the origin, but (0, 0, 0, -1), the
  // same rotation, is not the identity the consumers assume.
  if (positions[0] != std::array<double, 3>{0.0, 0.0, 0.0} ||
      orientations[0] != std::array<double, 4>{0.0, 0.0, 0.0, 1.0}) {
    // The fault concerns the wrist alone, so the node is fixed at 0.
    return SkeletonNodeFault{SkeletonNodeFault::Kind::WristNotOrigin, 0};
  }
  return std::nullopt;
}

HandSkeletonPose HandSkeletonPose::create(double timestamp_sec, GloveSide hand_side,
                                          std::string coordinate_frame, std::vector<std::string> names,
                                          std::vector<std::array<double, 3>> positions_local,
                                          std::vector<std::array<double, 4>> orientations_local_xyzw) {
  HandSkeletonPose pose;
  pose.timestamp_sec = timestamp_sec;
  pose.hand_side = hand_side;
  pose.coordinate_frame = std::move(coordinate_frame);
  pose.names = std::move(names);
  pose.positions_local = std::move(positions_local);
  pose.orientations_local_xyzw = std::move(orientations_local_xyzw);
  return pose;
}

// Checks the timestamp, then the frame, the counts, and last the names and values together. The
// pose is taken by value and handed back on success; on failure only the error comes back, so a
// caller that moved its pose in no longer has it.
std::expected<HandSkeletonPose, HandSkeletonPoseError> HandSkeletonPose::validate(HandSkeletonPose pose) {
  constexpr std::size_t node_count = HAND_SKELETON_NODES.size();
  if (!std::isfinite(pose.timestamp_sec)) return std::unexpected(failure(Kind::TimestampNotFinite));
  if (pose.coordinate_frame != kHandSkeletonWristLocalFrame)
    return std::unexpected(failure(Kind::CoordinateFrame));
  // All three lists must have the full length before anything below indexes them by node.
  if (pose.names.size() != node_count || pose.positions_local.size() != node_count ||
      pose.orientations_local_xyzw.size() != node_count) {
    return std::unexpected(failure(Kind::NodeCount));
  }
  // A wrong name counts before the values of its own node and of every node
  // after it, the values of earlier nodes before it.
  std::size_t misnamed = 0;
  while (misnamed < node_count && pose.names[misnamed] == HAND_SKELETON_NODES[misnamed]) ++misnamed;
  const auto fault = skeleton_node_fault(pose.positions_local, pose.orientations_local_xyzw);
  // With the first wrong name at node 3, a NaN in node 1 is reported as a value fault, but one in
  // node 3 or 5 gives way to the name. WristNotOrigin is left out because it carries node 0 yet is
  // found after all nodes; counted here, it would beat every wrong name from node 1 on.
  const bool node_first =
      fault && fault->kind != SkeletonNodeFault::Kind::WristNotOrigin && fault->node < misnamed;
  if (misnamed < node_count && !node_first) {
    return std::unexpected(node_failure(Kind::NodeName, misnamed, pose.names[misnamed],
                                        std::string(HAND_SKELETON_NODES[misnamed])));
  }
  // Here either all names are right or the fault lies before the first wrong one, so the name
  // found at the fault's node is also the required one.
  if (fault) {
    switch (fault->kind) {
      case SkeletonNodeFault::Kind::NotFinite:
        return std::unexpected(node_failure(Kind::NodeNotFinite, fault->node, pose.names[fault->node]));
      case SkeletonNodeFault::Kind::ZeroQuaternion:
        return std::unexpected(node_failure(Kind::ZeroQuaternion, fault->node, pose.names[fault->node]));
      case SkeletonNodeFault::Kind::WristNotOrigin:
        // The message speaks of the wrist itself, so no index or name is filled in.
        return std::unexpected(failure(Kind::WristNotOrigin));
    }
  }
  return pose;
}

// The order of these calls is the member order of the text, so moving one changes what
// applications read. Nothing is validated here: a pose with uneven lists is written as it stands.
void HandSkeletonPose::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("timestamp_sec").number(timestamp_sec);
  out.key("hand_side").string(to_text(hand_side));
  out.key("coordinate_frame").string(coordinate_frame);
  out.key("names").begin_array();
  for (const auto& name : names) out.string(name);
  out.end_array();
  out.key("positions_local");
  write_float_rows(out, positions_local);
  out.key("orientations_local_xyzw");
  write_float_rows(out, orientations_local_xyzw);
  out.end_object();
}

json::Value HandSkeletonPose::to_json_value() const {
  json::Value out = json::Value::object();
  // A pose need not have passed validate to be recorded, so the timestamp may be non-finite and
  // then becomes null.
  out["timestamp_sec"] = json::finite_or_null(timestamp_sec);
  out["hand_side"] = std::string(to_text(hand_side));
  out["coordinate_frame"] = coordinate_frame;
  // Created before the loop so that a pose without names still gets an empty array.
  out["names"] = json::Value::array();
  for (const auto& name : names) out["names"].push_back(name);
  out["positions_local"] = float_rows_value(positions_local);
  out["orientations_local_xyzw"] = float_rows_value(orientations_local_xyzw);
  return out;
}

}  // namespace movra
