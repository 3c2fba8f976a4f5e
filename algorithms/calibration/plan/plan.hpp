#pragma once
// The calibration plan: a calibration request turned into one job per
// robot target, each carrying what the session thread needs to calibrate and
// activate it. Planning only reads (no store, topic or route changes) and
// fails with a CalibrationStartError; a plan is immutable once built and
// shared by the session, its thread and its snapshots.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/calibration/plan/completed_capture.hpp"
#include "algorithms/registry/registry.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

struct CalibrationJob {
  TargetId target;
  std::string package_id;
  std::string package_version;  // the package's canonical version text
  ConfiguredCalibrationRoute route;
  // The route's package with the route's bone configuration in its slot
  // (empty when the route has none).
  ResolvedNativePackage capabilities;
  // Positions in the capture set's stage samples, in workflow stage order;
  // empty for activation from records.
  std::vector<std::size_t> selected_sample_indices;
  std::optional<std::string> required_artifact;
  std::shared_ptr<const CaptureSet> capture;  // null for activation from records

  // The capture set's samples at the selected indices, in index order.
  // The indices refer to `capture_set`, the job's own.
  [[nodiscard]] std::vector<CaptureStageSample> selected_samples(const CaptureSet& capture_set) const;
};

struct CalibrationPlan {
  std::string source;
  std::string side;
  std::string operator_id;
  std::vector<CalibrationJob> jobs;  // in the order the targets were given

  [[nodiscard]] static std::expected<std::shared_ptr<const CalibrationPlan>, CalibrationStartError>
  from_completed_capture(const std::shared_ptr<const CompletedCapture>& capture,
                         std::vector<TargetId> targets);

  [[nodiscard]] static std::expected<std::shared_ptr<const CalibrationPlan>, CalibrationStartError>
  from_activation_records(const AlgorithmRegistry& registry, std::string source, std::string side,
                          std::string operator_id, std::vector<TargetId> targets);
};

}  // namespace movra::algorithms
