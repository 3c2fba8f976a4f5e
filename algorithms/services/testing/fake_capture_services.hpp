#pragma once
// Stand-in capture services for the C interface's tests until the algorithms
// module's own are part of the library: a real capture session coordinator
// and capture store, and a fixed plan in place of the one the packages'
// calibration manifests would give. A package id is accepted when the
// package store of the data home's "glove" domain lists it, so a test
// installs the stand-in package first. The frames a session collects are
// fed by the test (feed), standing in for the runtime's frame path.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/capture/session/coordinator/coordinator.hpp"
#include "algorithms/services/capture_services.hpp"

namespace movra::testing {

class FakeCaptureServices final : public CaptureSessionService, public CaptureReadinessService {
 public:
  // The plan every capture gets; the store lives in `store_root`.
  FakeCaptureServices(std::vector<algorithms::CaptureStagePlan> stages, std::filesystem::path store_root);

  std::expected<std::shared_ptr<algorithms::CaptureSession>, CaptureWorkflowError> start_capture(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side, bool force) override;
  // No automatic calibration runs here.
  std::optional<algorithms::CaptureProgress> automatic_capture_progress(const SourceId& /*source*/) override {
    return std::nullopt;
  }
  std::expected<CaptureReadinessReport, CaptureWorkflowError> capture_status(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side) override;

  // The hand targets every later run prepares, in order.
  void set_targets(std::vector<TargetId> targets);

  // One frame for the source's collecting stage, if any.
  void feed(const std::string& source, double timestamp);

  // What the last start and status were asked, for the tests.
  struct Request {
    std::vector<std::string> package_ids;
    std::string operator_id;
    std::string source;
    std::string side;
    bool force = false;
  };
  [[nodiscard]] std::optional<Request> last_request() const;

 private:
  std::expected<std::shared_ptr<const algorithms::PreparedCaptureRun>, algorithms::CapturePlanError> plan(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side);

  std::vector<algorithms::CaptureStagePlan> stages_;
  std::vector<TargetId> targets_;
  algorithms::CaptureStore store_;
  algorithms::CaptureSessionCoordinator coordinator_;
  mutable std::mutex mutex_;
  std::optional<Request> last_;
};

}  // namespace movra::testing
