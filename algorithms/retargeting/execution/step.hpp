#pragma once
// What one retargeting stage is given and gives back: the records that cross
// the `Retargeter` table of native packages, declared here so the adapters
// and the route workers share one definition.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "algorithms/calibration/store/record.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"

namespace movra::algorithms {

// The calibration a stage's retargeter was created with, built by the route
// lifecycle; stored, replaced and removed as one unit.
struct AppliedCalibration {
  CalibrationRecord record;
  // The record's "record.yaml" in the store, when it could be computed.
  std::optional<std::filesystem::path> record_path{};
  // The artifact file the retargeting algorithm requires, inside the record
  // folder, and its path relative to that folder as the record stores it.
  std::optional<std::filesystem::path> artifact_path{};
  std::optional<std::filesystem::path> artifact_relative_path{};
};

// The second argument of Retargeter::step.
struct RetargetingStepContext {
  std::string source;
  TargetId target;
  // The stage's calibration, shared with the stage; null when it has none.
  std::shared_ptr<const AppliedCalibration> calibration;
  // Always passed empty; no retargeter of this system reads it.
  std::map<std::string, json::Value> values;
};

inline constexpr std::size_t kHandSkeletonNodeCount = 25;

using SkeletonPositions = std::array<std::array<double, 3>, kHandSkeletonNodeCount>;
using SkeletonOrientations = std::array<std::array<double, 4>, kHandSkeletonNodeCount>;

// A hand skeleton pose: 25 nodes local to the wrist (node 0), positions in
// metres and quaternions x, y, z, w. Retargeters build one only through
// create(), so a skeleton that reaches a route output has passed its check.
// Why RetargetingSkeleton::check refused: every fault it found, so that a
// caller that words its own refusal can put them in its own order.
struct RetargetingSkeletonFault {
  bool timestamp_not_finite = false;
  std::optional<SkeletonNodeFault> node;  // the nodes' first (skeleton_node_fault)
};

struct RetargetingSkeleton {
  std::string side;  // "left" or "right", as the retargeter names it
  double timestamp = 0;
  SkeletonPositions positions{};
  SkeletonOrientations orientations{};

  // First failing test wins: a timestamp that is not finite; per node in
  // order, a value that is not finite, then a quaternion of four zeros
  // (-0.0 counts as zero); a wrist that is not exactly at the origin with
  // the identity orientation. The values are kept unchanged.
  [[nodiscard]] static std::expected<RetargetingSkeleton, std::string> create(
      std::string side, double timestamp, const SkeletonPositions& positions,
      const SkeletonOrientations& orientations);
  // The same check, its faults given back rather than worded.
  [[nodiscard]] static std::expected<RetargetingSkeleton, RetargetingSkeletonFault> check(
      std::string side, double timestamp, const SkeletonPositions& positions,
      const SkeletonOrientations& orientations);
  // create()'s wording of a fault: "retargeting skeleton timestamp must be
  // finite", "retargeting skeleton node {i} {refusal}", "retargeting
  // skeleton wrist {refusal}".
  [[nodiscard]] static std::string refusal(const RetargetingSkeletonFault& fault);
};

// An optional skeleton kept on the heap. A step output is moved through a
// route's queue and on to the glove task for every frame, and most outputs
// carry no skeleton: 1.4 KB of poses held inline would make every output
// that large (a queue node each, and cache lines from the worker's core for
// every move). Copies are deep, as an optional's are.
class OptionalSkeleton {
 public:
  OptionalSkeleton() = default;
  OptionalSkeleton(std::nullopt_t) noexcept {}
  OptionalSkeleton(RetargetingSkeleton skeleton)
      : value_(std::make_unique<RetargetingSkeleton>(std::move(skeleton))) {}
  OptionalSkeleton(const OptionalSkeleton& other)
      : value_(other.value_ ? std::make_unique<RetargetingSkeleton>(*other.value_) : nullptr) {}
  OptionalSkeleton(OptionalSkeleton&&) noexcept = default;
  OptionalSkeleton& operator=(const OptionalSkeleton& other) {
    if (this != &other)
      value_ = other.value_ ? std::make_unique<RetargetingSkeleton>(*other.value_) : nullptr;
    return *this;
  }
  OptionalSkeleton& operator=(OptionalSkeleton&&) noexcept = default;
  OptionalSkeleton& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  [[nodiscard]] bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only while has_value().
  [[nodiscard]] const RetargetingSkeleton& operator*() const noexcept { return *value_; }
  [[nodiscard]] RetargetingSkeleton& operator*() noexcept { return *value_; }
  [[nodiscard]] const RetargetingSkeleton* operator->() const noexcept { return value_.get(); }
  [[nodiscard]] RetargetingSkeleton* operator->() noexcept { return value_.get(); }
  void reset() noexcept { value_.reset(); }

 private:
  std::unique_ptr<RetargetingSkeleton> value_;
};

// What a successful step returns.
struct RetargetingStepOutput {
  std::optional<json::Value> command;  // the stage's result and the next stage's input
  json::Value diagnostics = json::Value::object();
  json::Value metadata = json::Value::object();
  OptionalSkeleton skeleton;
};

}  // namespace movra::algorithms
