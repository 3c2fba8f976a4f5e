#pragma once
// Prepared capture runs for the tests and benchmarks of the capture session,
// the calibration plan and automatic calibration, made without a registry.

#include <memory>
#include <string>
#include <vector>

#include "algorithms/capture/plan/plan.hpp"

namespace movra::algorithms::testing {

struct CaptureRunSpec {
  std::string source = "glove.main.left";
  std::string operator_id = "op";
  std::vector<std::string> package_ids = {"p"};
  std::vector<CaptureStagePlan> stages = {};
};

// The run of `wanted.source`, side "left", with the plan of the package ids
// (its identity computed from them) and the stages; no resolved packages,
// routes or targets. Not yet const, so that a test may add them.
[[nodiscard]] std::shared_ptr<PreparedCaptureRun> prepared_capture_run(CaptureRunSpec wanted);

}  // namespace movra::algorithms::testing
