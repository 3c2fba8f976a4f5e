#pragma once
// A route's retargeting chain and what running it gives: the stage record,
// the three forms of a chain, the calibration debug events and the route
// output. The route worker runs a chain with run_retargeting_chain.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/native_package.hpp"
#include "algorithms/retargeting/execution/step.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// One retargeter of a chain. The package reference keeps the native library
// loaded for as long as the retargeter lives (members go in reverse order,
// so the retargeter is destroyed before the package is let go).
struct RetargetingStage {
  std::shared_ptr<const LoadedNativePackage> package;
  std::string stage_id;  // never empty
  // Null when the stage has none. Shared and constant: every step is handed
  // this one object rather than a copy of its own.
  std::shared_ptr<const AppliedCalibration> calibration;
  std::unique_ptr<Retargeter> retargeter;
};

using RetargetingStages = std::vector<RetargetingStage>;

// Appends a stage; an empty id fails with "retargeting stage id must not be
// empty", and the retargeter, calibration and package are released.
[[nodiscard]] std::expected<void, std::string> push_retargeting_stage(
    RetargetingStages& stages, std::string stage_id, std::unique_ptr<Retargeter> retargeter,
    std::optional<AppliedCalibration> calibration, std::shared_ptr<const LoadedNativePackage> package);

// The route runs no retargeter: each payload is returned unchanged.
struct PassThroughChain {};
// No chain yet, or withdrawn for a new calibration: frames stay pending.
struct AwaitingCalibrationChain {};
struct StagesChain {
  RetargetingStages stages;
};
using RetargetingChain = std::variant<PassThroughChain, AwaitingCalibrationChain, StagesChain>;

// One per stage that has a calibration, in stage order.
struct RetargetingCalibrationDebugEvent {
  std::string stage_id;
  std::string record_id;
  std::string algorithm_id;
  std::optional<std::string> algorithm_version;
  std::optional<std::string> record_path;
  std::optional<std::string> algorithm_artifact_path;

  bool operator==(const RetargetingCalibrationDebugEvent&) const = default;
};

// The event of a stage's calibration; paths are shown with invalid
// characters replaced by U+FFFD.
[[nodiscard]] RetargetingCalibrationDebugEvent calibration_debug_event(const std::string& stage_id,
                                                                       const AppliedCalibration& calibration);

struct RouteOutputCompleted {
  std::string source;
  TargetId target;
  std::vector<RetargetingCalibrationDebugEvent> calibrations;
  RetargetingStepOutput output;  // the last stage's
  double timestamp = 0;          // the frame's
};

struct RouteOutputFailed {
  std::optional<double> timestamp;  // absent for a failure that is not about a frame
  std::string source;
  TargetId target;
  std::string message;
};

using RouteOutput = std::variant<RouteOutputCompleted, RouteOutputFailed>;

// Runs `payload` through `stages`, first to last: each stage gets the
// previous stage's command; only the last stage's diagnostics, metadata and
// skeleton reach the output, with the calibration debug events when
// `calibration_events` asks for them (only a debug trace reads them, and
// building them copies texts and paths on every frame). A step failure, an
// empty chain and a missing intermediate command each give a
// RouteOutputFailed.
[[nodiscard]] RouteOutput run_retargeting_chain(RetargetingStages& stages, const std::string& source,
                                                const TargetId& target, const json::Value& payload,
                                                double timestamp, bool calibration_events);

}  // namespace movra::algorithms
