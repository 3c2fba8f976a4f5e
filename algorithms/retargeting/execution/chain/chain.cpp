/*
 * Runs a route's payload through its retargeting stages in order and turns the outcome into one
 * route output. Stages are appended by push_retargeting_stage, which ties each retargeter to its
 * calibration and to the package it came from. A run hands each stage's command to the next one
 * and stops at the first failure.
 */
#include "algorithms/retargeting/execution/chain/chain.hpp"

#include "core/text/utf8.hpp"

namespace movra::algorithms {

std::expected<void, std::string> push_retargeting_stage(RetargetingStages& stages, std::string stage_id,
                                                        std::unique_ptr<Retargeter> retargeter,
                                                        std::optional<AppliedCalibration> calibration,
                                                        std::shared_ptr<const LoadedNativePackage> package) {
  // The resets below fix the order of release by hand, because C++ does not say in which order
  // parameters are constructed and thus destroyed.
  if (stage_id.empty()) {
    // The retargeter goes before the package that holds its library.
    retargeter.reset();
    calibration.reset();
    package.reset();
    return std::unexpected("retargeting stage id must not be empty");
  }
  std::shared_ptr<const AppliedCalibration> shared;
  // Stays null for a stage without calibration, which the chain tests before it reports an event.
  if (calibration) shared = std::make_shared<const AppliedCalibration>(std::move(*calibration));
  stages.push_back(
      RetargetingStage{std::move(package), std::move(stage_id), std::move(shared), std::move(retargeter)});
  return {};
}

namespace {

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    return std::nullopt;
  }
  return text::path_shown(*path);
}

}  // namespace

RetargetingCalibrationDebugEvent calibration_debug_event(const std::string& stage_id,
                                                         const AppliedCalibration& calibration) {
  return RetargetingCalibrationDebugEvent{stage_id,
                                          calibration.record.record_id,
                                          calibration.record.calibration_algorithm_id,
                                          calibration.record.calibration_algorithm_version,
                                          path_text(calibration.record_path),
                                          path_text(calibration.artifact_path)};
}

RouteOutput run_retargeting_chain(RetargetingStages& stages, const std::string& source,
                                  const TargetId& target, const json::Value& payload, double timestamp,
                                  bool calibration_events) {
  if (stages.empty()) {
    return RouteOutputFailed{timestamp, source, target, "retargeting chain must contain at least one stage"};
  }
  std::vector<RetargetingCalibrationDebugEvent> calibrations;
  for (const RetargetingStage& stage : stages) {
    // Events are gathered before the first step but leave only with a completed output; a failed
    // run drops them.
    if (calibration_events && stage.calibration) {
      calibrations.push_back(calibration_debug_event(stage.stage_id, *stage.calibration));
    }
  }
  // Only the command passes from one stage to the next; the first stage
  // reads the payload itself, so no copy is made for it.
  std::optional<json::Value> carried;
  const json::Value* input = &payload;
  for (std::size_t index = 0; index < stages.size(); ++index) {
    RetargetingStage& stage = stages[index];
    RetargetingStepContext context{source, target, stage.calibration, {}};
    auto result = stage.retargeter->step(*input, context);
    if (!result) {
      return RouteOutputFailed{timestamp, source, target,
                               "retargeting stage " + stage.stage_id + " failed: " + result.error()};
    }
    // Checked before the command, so the last stage may finish without one.
    if (index + 1 == stages.size()) {
      return RouteOutputCompleted{source, target, std::move(calibrations), std::move(*result), timestamp};
    }
    if (!result->command) {
      return RouteOutputFailed{
          timestamp, source, target,
          "retargeting stage " + stage.stage_id + " did not produce input for the next stage"};
    }
    // The result dies with this pass, so the command moves to a variable that outlives it. With
    // three stages, the first reads the payload, the second the first's command and the third the
    // second's. Overwriting the old value is fine here, as the step that read it has returned.
    carried = std::move(result->command);
    input = &*carried;
  }
  return RouteOutputFailed{timestamp, source, target, "retargeting chain must contain at least one stage"};
}

}  // namespace movra::algorithms
