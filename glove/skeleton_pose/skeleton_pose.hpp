#pragma once
// The full pose of a 25-node hand skeleton relative to the wrist: what a hand
// target driven by a built-in skeleton publishes as its pose command, the
// check that gates publishing, and its two JSON forms.
//
// The text form (write_json) lists members in declared order and is what an
// application reads on glove.skeleton.pose. The value form (to_json_value) is
// the in-memory value the debug trace records, members in key order. Nothing
// reads a pose back from JSON, so there is no reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "glove/payload/payload.hpp"

namespace movra {

// The node names of a valid pose, in node order. The fifth finger is
// "little" here, unlike the glove payload's "pinky".
// clang-format off
inline constexpr std::array<std::string_view, 25> HAND_SKELETON_NODES{
    "wrist",
    "thumb_metacarpal",    "thumb_proximal",    "thumb_distal",       "thumb_tip",
    "index_metacarpal",    "index_proximal",    "index_intermediate", "index_distal",  "index_tip",
    "middle_metacarpal",   "middle_proximal",   "middle_intermediate", "middle_distal", "middle_tip",
    "ring_metacarpal",     "ring_proximal",     "ring_intermediate",  "ring_distal",   "ring_tip",
    "little_metacarpal",   "little_proximal",   "little_intermediate", "little_distal", "little_tip",
};
// clang-format on

// The one frame the node poses may be given in.
inline constexpr std::string_view kHandSkeletonWristLocalFrame = "wrist_local";

// The node check every skeleton of the SDK passes, whoever made it (a glove
// pose, a native library's query, a retargeting step's skeleton): each
// caller words the refusal itself, naming the node its own way, from the
// fault's refusal(). Comparisons are exact: no tolerance, no normalising.
struct SkeletonNodeFault {
  enum class Kind : std::uint8_t {
    NotFinite,       // a position or orientation value of `node` is not finite
    ZeroQuaternion,  // the orientation (x, y, z, w) of `node` is exactly zero
    // The wrist (node 0) is not exactly at the origin with the identity
    // orientation (0, 0, 0, 1); -0.0 counts as zero.
    WristNotOrigin,
  };
  Kind kind = Kind::NotFinite;
  std::size_t node = 0;  // NotFinite, ZeroQuaternion

  // What a refusal says after naming the node, or the wrist: "must contain
  // finite values", "quaternion must have non-zero norm", "must be origin
  // with identity orientation".
  [[nodiscard]] std::string_view refusal() const noexcept;
  bool operator==(const SkeletonNodeFault&) const = default;
};
// The first fault of the nodes' wrist-local poses: per node in order, a
// value that is not finite, then an all-zero quaternion; then the wrist's
// place. `positions` and `orientations` have one entry per node, at least
// the wrist.
[[nodiscard]] std::optional<SkeletonNodeFault> skeleton_node_fault(
    std::span<const std::array<double, 3>> positions,
    std::span<const std::array<double, 4>> orientations) noexcept;

// Why HandSkeletonPose::validate refused a pose. The first failing check
// wins; `node_index`, `name` and `expected` are filled only for the kinds
// that name a node.
struct HandSkeletonPoseError {
  enum class Kind {
    TimestampNotFinite,  // "skeleton timestamp_sec must be finite"
    CoordinateFrame,     // "skeleton coordinate_frame must be wrist_local"
    NodeCount,           // "skeleton pose must contain exactly 25 matching nodes"
    NodeName,            // "skeleton node {i} is {name}, expected {expected}"
    NodeNotFinite,       // "skeleton node {name} must be finite"
    ZeroQuaternion,      // "skeleton node {name} quaternion must have non-zero norm"
    WristNotOrigin,      // "skeleton wrist must be origin with identity orientation"
  };

  Kind kind = Kind::TimestampNotFinite;
  std::size_t node_index = 0;  // NodeName, NodeNotFinite, ZeroQuaternion
  std::string name;            // the name found at node_index
  std::string expected;        // NodeName only: the required name

  [[nodiscard]] std::string message() const;
  bool operator==(const HandSkeletonPoseError&) const = default;
};

struct HandSkeletonPose {
  double timestamp_sec = 0.0;  // time of the glove frame the pose belongs to
  GloveSide hand_side = GloveSide::Left;
  std::string coordinate_frame{kHandSkeletonWristLocalFrame};
  std::vector<std::string> names;                              // one per node, node order
  std::vector<std::array<double, 3>> positions_local;          // x, y, z relative to the wrist
  std::vector<std::array<double, 4>> orientations_local_xyzw;  // x, y, z, w relative to the wrist frame

  static constexpr std::string_view type_name() { return topic_value_names::kHandSkeletonPose; }

  // Takes the parts as given and checks nothing: a pose is known to be well
  // formed only once validate() has accepted it.
  [[nodiscard]] static HandSkeletonPose create(double timestamp_sec, GloveSide hand_side,
                                               std::string coordinate_frame, std::vector<std::string> names,
                                               std::vector<std::array<double, 3>> positions_local,
                                               std::vector<std::array<double, 4>> orientations_local_xyzw);

  // Gives the pose back untouched when it has finite timestamp, the wrist
  // local frame, exactly the 25 nodes of HAND_SKELETON_NODES with finite
  // values and no all-zero quaternion, and the wrist exactly at the origin
  // with the identity orientation. Comparisons are exact: no tolerance, no
  // normalising. Pure; safe from any thread.
  [[nodiscard]] static std::expected<HandSkeletonPose, HandSkeletonPoseError> validate(HandSkeletonPose pose);

  // Every member, in declared order; a non-finite float is null. The writer
  // cannot fail, so neither can these.
  void write_json(json::TextWriter& out) const;
  [[nodiscard]] json::Value to_json_value() const;

  bool operator==(const HandSkeletonPose&) const = default;
};

}  // namespace movra
