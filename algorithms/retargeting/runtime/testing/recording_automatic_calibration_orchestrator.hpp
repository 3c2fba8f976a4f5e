#pragma once
// An orchestrator for the runtime's tests: it records every call as one line
// ("on_new_generation 2", "on_frame", "skeleton hand.skeleton.left 1",
// "stop_source", "shutdown", "confirm glove.a.left r1", ...), answers the
// capture controls with a scripted result, and keeps a thread of its own up
// until shutdown, which joins it, as a real orchestrator does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/runtime/runtime.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra::algorithms::testing {

class RecordingAutomaticCalibrationOrchestrator final : public AutomaticCalibrationOrchestratorInterface {
 public:
  RecordingAutomaticCalibrationOrchestrator(SourceId source, std::vector<OrchestratorRoute> routes);
  ~RecordingAutomaticCalibrationOrchestrator() override;

  // Starts the thread; its failure text is the spawn's.
  [[nodiscard]] std::expected<void, std::string> start();

  void on_new_generation(std::uint64_t generation) override;
  void on_frame() override;
  void on_builtin_skeleton_activated(const TargetId& target,
                                     std::optional<std::uint64_t> generation) override;
  void stop_source() override;
  void shutdown() override;
  std::expected<void, std::string> confirm_capture(const SourceId& source,
                                                   std::string_view request_id) override;
  std::expected<void, std::string> skip_capture_stage(const SourceId& source,
                                                      std::string_view request_id) override;
  std::expected<void, std::string> retry_capture_stage(const SourceId& source,
                                                       std::string_view stage_id) override;
  std::expected<void, std::string> cancel_capture(const SourceId& source,
                                                  std::string_view request_id) override;
  std::optional<CaptureProgress> capture_progress() override;
  std::optional<CalibrationSessionSnapshot> calibration_snapshot() override;
  // What capture_progress and calibration_snapshot give (none by default).
  void script_sessions(std::optional<CaptureProgress> capture,
                       std::optional<CalibrationSessionSnapshot> calibration);

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] const std::vector<OrchestratorRoute>& routes() const noexcept { return routes_; }
  [[nodiscard]] std::vector<std::string> calls();
  // What the four capture controls give (success by default).
  void script_capture_result(std::expected<void, std::string> result);
  [[nodiscard]] bool thread_joined();

 private:
  void record(std::string line);

  struct State {
    std::vector<std::string> calls;
    std::expected<void, std::string> capture_result{};
    std::optional<CaptureProgress> capture;
    std::optional<CalibrationSessionSnapshot> calibration;
    bool running = true;
    bool joined = false;
  };

  SourceId source_;
  std::vector<OrchestratorRoute> routes_;
  platform::Mutex<State> state_;
  platform::CondVar changed_;
  platform::Mutex<platform::Thread> thread_;
};

// Builds RecordingAutomaticCalibrationOrchestrators and keeps each, in creation order.
struct RecordingAutomaticCalibrationOrchestrators {
  platform::Mutex<std::vector<std::shared_ptr<RecordingAutomaticCalibrationOrchestrator>>> made;

  // A factory for RetargetingRuntimeConfig::orchestrators; `this` must
  // outlive the runtime.
  [[nodiscard]] AutomaticCalibrationOrchestratorFactory factory();
  [[nodiscard]] std::shared_ptr<RecordingAutomaticCalibrationOrchestrator> of(std::string_view source);
  [[nodiscard]] std::vector<std::shared_ptr<RecordingAutomaticCalibrationOrchestrator>> all();
};

}  // namespace movra::algorithms::testing
