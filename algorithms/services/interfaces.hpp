#pragma once
// The tables of operations of the algorithm services: the only way the rest
// of the SDK (the glove retargeting task, the glove device functions, the
// terminal hook, the C interface) reaches the algorithm side. The algorithms
// module publishes one object of each in the "service" registry under
// "default" (core/registry/kinds.hpp declares the kinds). Every operation may
// be called from any thread; callers may hold the SDK runtime's lock, so no
// implementation takes it.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/calibration/plan/completed_capture.hpp"
#include "algorithms/calibration/session/session.hpp"
#include "algorithms/calibration/store/record.hpp"
#include "algorithms/capture/errors/capture_errors.hpp"
#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/capture/session/session.hpp"
#include "algorithms/capture/store/store.hpp"
#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "algorithms/retargeting/runtime/route_queries.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/registry/calibration_readiness.hpp"

namespace movra {

// Glove frames in, robot hand commands out.
class RetargetingService {
 public:
  virtual ~RetargetingService() = default;

  virtual void activate_source(const SourceId& source) = 0;
  // The source's capture session is cancelled after the routes stop.
  virtual void deactivate_source(const SourceId& source) = 0;
  // The skeleton target now in effect, or the refusal text.
  virtual std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) = 0;
  // The capture session gets its copy of the frame before the routes do.
  virtual void submit_frame(const SourceId& source, json::Value payload, double timestamp) = 0;
  virtual std::vector<TargetId> routes_for_source(const SourceId& source) = 0;
  virtual std::vector<algorithms::RouteKey> routes_for_sources(std::span<const std::string> sources) = 0;
  virtual std::vector<algorithms::RouteOutput> take_results(const SourceId& source) = 0;

 protected:
  RetargetingService() = default;
};

// The host's answers to the automatic capture of a source (a topic write,
// the console): ids are passed as written; a refusal is the service's text.
class CaptureControlService {
 public:
  virtual ~CaptureControlService() = default;

  virtual std::expected<void, std::string> confirm(const SourceId& source, std::string_view request_id) = 0;
  virtual std::expected<void, std::string> skip(const SourceId& source, std::string_view request_id) = 0;
  virtual std::expected<void, std::string> retry(const SourceId& source, std::string_view stage_id) = 0;
  virtual std::expected<void, std::string> cancel(const SourceId& source, std::string_view request_id) = 0;

 protected:
  CaptureControlService() = default;
};

// A capture plan could not be made, or the store could not be read.
using CaptureStatusError = std::variant<algorithms::CapturePlanError, algorithms::CaptureStoreError>;
// A capture plan could not be made, or the session did not start (the
// ownership refusal among them).
using CaptureStartError = std::variant<algorithms::CapturePlanError, algorithms::CaptureSessionError>;

[[nodiscard]] std::string message_of(const CaptureStatusError& error);
[[nodiscard]] std::string message_of(const CaptureStartError& error);

class CaptureReadinessService {
 public:
  virtual ~CaptureReadinessService() = default;

  // The public plan with what the capture store already holds for it;
  // starts nothing and claims nothing.
  virtual std::expected<algorithms::CaptureStatus, CaptureStatusError> capture_status(
      const std::vector<std::string>& package_ids, const std::string& operator_id, const SourceId& source,
      const std::string& side) = 0;

 protected:
  CaptureReadinessService() = default;
};

class CaptureSessionService {
 public:
  virtual ~CaptureSessionService() = default;

  virtual std::expected<std::shared_ptr<algorithms::CaptureSession>, CaptureStartError> start_capture(
      const std::vector<std::string>& package_ids, const std::string& operator_id, const SourceId& source,
      const std::string& side, bool force) = 0;
  // The progress of the source's automatic capture, if one runs.
  virtual std::optional<algorithms::CaptureProgress> automatic_capture_progress(const SourceId& source) = 0;

 protected:
  CaptureSessionService() = default;
};

class CalibrationReadinessService {
 public:
  virtual ~CalibrationReadinessService() = default;

  // None when no enabled route goes from source to target.
  virtual std::optional<CalibrationReadiness> calibration_readiness(const SourceId& source,
                                                                    const TargetId& target) = 0;

 protected:
  CalibrationReadinessService() = default;
};

class CalibrationSessionService {
 public:
  virtual ~CalibrationSessionService() = default;

  virtual std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_calibration(std::shared_ptr<const algorithms::CompletedCapture> capture, std::vector<TargetId> targets) = 0;
  // A snapshot of the source's automatic calibration session, if one runs.
  virtual std::optional<algorithms::CalibrationSessionSnapshot> automatic_calibration_snapshot(
      const SourceId& source) = 0;
  // As start_calibration, activating the given records (one per job)
  // instead of computing new ones.
  virtual std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_activation_from_records(std::shared_ptr<const algorithms::CompletedCapture> capture,
                                std::vector<TargetId> targets, std::vector<algorithms::CalibrationRecord> records) = 0;

 protected:
  CalibrationSessionService() = default;
};

}  // namespace movra
