#pragma once
// The fields of a target's retargeting binding that the skeleton routes and
// the algorithm registry read. The binding resolution of the retargeting
// side makes the full record (calibration state, algorithm selection); until
// it is merged here, this is the record and the builder is passed in.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

struct RetargetingBinding {
  std::string source;
  TargetId target;
  // Absent on a pass-through binding.
  std::optional<ResolvedNativePackage> package;
  // Present on the bindings of built-in skeleton routes only.
  std::optional<BoneConfiguration> bone_configuration;
  // The configured target names no algorithm package.
  bool pass_through = false;
};

// Makes the binding of one available skeleton route (source, target, the
// skeleton package, the frozen bone configuration); its failure text becomes
// the route's reason unchanged. The calibration store and the algorithms
// configuration it reads are the builder's own.
using RetargetingBindingBuilder = std::function<std::expected<RetargetingBinding, std::string>(
    const std::string& source, const TargetId& target, const ResolvedNativePackage& package,
    const BoneConfiguration& bone_configuration)>;

}  // namespace movra::algorithms
