#pragma once
// The binding builder of the skeleton routes: the retargeting bindings'
// build_retargeting_binding by default, a parameter so every route check can
// be reached with bindings made by hand.

#include <expected>
#include <functional>
#include <string>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "algorithms/retargeting/bindings/bindings.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

// Makes the binding of one available skeleton route (source, target, the
// skeleton package, the frozen bone configuration); its failure text becomes
// the route's reason unchanged.
using RetargetingBindingBuilder = std::function<std::expected<RetargetingBinding, std::string>(
    const SourceId& source, const TargetId& target, const ResolvedNativePackage& package,
    const BoneConfiguration& bone_configuration)>;

// The package's capabilities as the bindings take them.
[[nodiscard]] PackageCapabilities capabilities_of(const ResolvedNativePackage& package);

// build_retargeting_binding over `inputs` (the stored records and the
// calibration and capture settings); the caller keeps the records alive.
[[nodiscard]] RetargetingBindingBuilder standard_skeleton_binding_builder(BindingCalibrationInputs inputs);

}  // namespace movra::algorithms
