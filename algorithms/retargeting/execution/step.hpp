#pragma once
// What one retargeting stage is given and gives back: the records that cross
// the `Retargeter` table of native packages, declared here so the adapters
// and the route workers share one definition.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// The calibration a stage's retargeter was created with (the record, its
// store path and artifact path), built by the route lifecycle.
struct AppliedCalibration;

// The second argument of Retargeter::step.
struct RetargetingStepContext {
  std::string source;
  TargetId target;
  // A copy of the stage's calibration; null when the stage has none.
  std::shared_ptr<const AppliedCalibration> calibration;
  // Always passed empty; no retargeter of this system reads it.
  std::map<std::string, json::Value> values;
};

inline constexpr std::size_t kHandSkeletonNodeCount = 25;

// A hand skeleton pose: 25 nodes local to the wrist (node 0), positions in
// metres and quaternions x, y, z, w.
struct RetargetingSkeleton {
  std::string side;  // "left" or "right"
  double timestamp = 0;
  std::array<std::array<double, 3>, kHandSkeletonNodeCount> positions{};
  std::array<std::array<double, 4>, kHandSkeletonNodeCount> orientations{};
};

// What a successful step returns.
struct RetargetingStepOutput {
  std::optional<json::Value> command;  // the stage's result and the next stage's input
  json::Value diagnostics = json::Value::object();
  json::Value metadata = json::Value::object();
  std::optional<RetargetingSkeleton> skeleton;
};

}  // namespace movra::algorithms
