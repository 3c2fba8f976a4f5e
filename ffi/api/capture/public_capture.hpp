#pragma once
// The public JSON of capture: the readiness document of a glove, the
// progress snapshot of a session and the completed capture. They leave out
// what only the library needs: the session id, the source, the operator of a
// running session, the resolved package versions and the sample frames.

#include <expected>
#include <string>
#include <vector>

#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/session/session.hpp"
#include "algorithms/capture/store/store.hpp"
#include "core/json/value.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// "package_ids", then "stages" each {"stage_id","prompt",
// "required_sample_count","optional"}; borrows the plan.
struct PublicCapturePlan {
  const std::vector<std::string>& package_ids;
  const std::vector<algorithms::CaptureStagePlan>& stages;

  [[nodiscard]] static PublicCapturePlan of(const algorithms::CapturePlan& plan) noexcept {
    return PublicCapturePlan{plan.package_ids, plan.stages};
  }
  void write_json(std::string& out) const;
  // The same with the keys in byte order, as the snapshot holds it.
  [[nodiscard]] json::Value to_value() const;
};

// {"state","plan","stages"}: the readiness, the plan the capture would
// start with, each stage {"stage_id","required_sample_count","state"}.
// Borrows the report it was built from.
struct PublicCaptureStatus {
  algorithms::CaptureStatusState state;
  PublicCapturePlan plan;
  const std::vector<algorithms::CaptureStatusStage>& stages;

  [[nodiscard]] static PublicCaptureStatus from_readiness(const algorithms::CaptureStatus& report) noexcept;
  [[nodiscard]] std::string to_json() const;
};

// {"operator_id","side","created_at","stage_samples"}, each stage sample
// {"stage_id","frame_count"}; "created_at" is null when not finite.
struct PublicCaptureResult {
  const algorithms::CaptureSet& capture_set;

  [[nodiscard]] std::string to_json() const;
};

inline constexpr std::string_view kCaptureSnapshotNotObject =
    "capture snapshot serialization was not an object";

// The snapshot's value without "session_id", "source", "operator" and
// "current_capture_progress", with the public plan under "plan"; keys in
// byte order at every level. Failures are Internal.
[[nodiscard]] std::expected<json::Value, FfiError> public_capture_snapshot(
    const algorithms::CaptureSessionSnapshot& snapshot);

}  // namespace movra::ffi
