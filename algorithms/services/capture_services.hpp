#pragma once
// The capture services of an instance as the C interface calls them: start a
// host capture session for a glove source, and ask whether a capture is
// needed for one. The algorithms module publishes one of each under
// "default" in the "service" registry; the C interface calls them inside the
// source's scope, so with the runtime lock held, and an implementation must
// not take that lock again.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithms/capture/errors/capture_errors.hpp"
#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/session/session.hpp"
#include "core/ids/ids.hpp"

namespace movra {

// A refused plan or a refused session start.
using CaptureWorkflowError = std::variant<algorithms::CapturePlanError, algorithms::CaptureSessionError>;

// The prepared plan, each stage's readiness against the stored capture set
// found for it, and the glove's readiness.
using CaptureReadinessReport = algorithms::CaptureStatus;

class CaptureSessionService {
 public:
  virtual ~CaptureSessionService();

  // Prepares the plan for the source and starts its session; `force`
  // captures every stage anew instead of reusing a stored capture set.
  // `side` is "left" or "right".
  virtual std::expected<std::shared_ptr<algorithms::CaptureSession>, CaptureWorkflowError> start_capture(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side, bool force) = 0;

  // The progress of the capture session the source's automatic calibration
  // runs (or ran last); none when the source has no automatic calibration
  // or it has not started a capture.
  [[nodiscard]] virtual std::optional<algorithms::CaptureProgress> automatic_capture_progress(
      const SourceId& source) = 0;

 protected:
  CaptureSessionService() = default;
};

class CaptureReadinessService {
 public:
  virtual ~CaptureReadinessService();

  // Prepares the plan and looks for a stored capture set that serves it;
  // starts nothing.
  virtual std::expected<CaptureReadinessReport, CaptureWorkflowError> capture_status(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side) = 0;

 protected:
  CaptureReadinessService() = default;
};

}  // namespace movra
