#pragma once
// Loaded packages for calibration tests: a really loaded stand-in hand
// library (nothing of it is called) with the manifests a test gives and an
// adapter whose answers the test scripts: the required artifact and each
// calibrator it creates.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "algorithms/registry/registry.hpp"

namespace movra::algorithms::testing {

struct ScriptedPackageOptions {
  std::string id = "pkg";
  std::string version = "1.0.0";
  std::vector<CalibrationWorkflowStage> stages;
  std::optional<json::Value> calibration_metadata;
  std::optional<std::string> calibration_version;
  // What the adapter answers for the retargeting algorithm.
  std::optional<std::string> required_artifact;
  // False: the package has no retargeting manifest of the capabilities' id.
  bool has_retargeting_manifest = true;
  CalibratorFactory calibrators;  // empty: creation fails with "no calibrator scripted"
  // Makes the retargeter of each create_retargeter call; when set, the
  // retargeting manifest serves every hand target. Empty: creation fails
  // with "no retargeter scripted".
  std::function<std::unique_ptr<Retargeter>()> retargeters;
};

// The package with its manifests; the capabilities name them.
ResolvedNativePackage scripted_package(ScriptedPackageOptions options);

}  // namespace movra::algorithms::testing
