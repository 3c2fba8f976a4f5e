#pragma once
// Batch steps a test scripts: prepare gives what the test queued (nothing
// to do once the queue is empty), and each start is recorded and handed to
// the test's hook, if any, on the calling thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms::testing {

enum class StepKind : std::uint8_t { Capture, Calibration, Records };

struct RecordedStep {
  StepKind kind = StepKind::Capture;
  AutomaticCalibrationBatch batch;
  std::uint64_t generation = 0;
  std::shared_ptr<const CompletedCapture> capture;
};

class ScriptedSteps final : public AutomaticCalibrationSteps {
 public:
  using Hook =
      std::function<void(const std::shared_ptr<AutomaticCalibrationOrchestrator>&, const RecordedStep&)>;

  // Queues a preparation result; a batch gets the next run number when given.
  void queue(AutomaticBatchPreparation preparation);
  void set_hook(Hook hook);
  [[nodiscard]] std::vector<RecordedStep> steps();
  [[nodiscard]] std::size_t prepare_calls();

  AutomaticBatchPreparation prepare(AutomaticCalibrationOrchestrator& orchestrator,
                                    AutomaticStateGuard& state, std::uint64_t generation) override;
  void start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                     AutomaticCalibrationBatch batch, std::uint64_t generation) override;
  void start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                         AutomaticCalibrationBatch batch, std::uint64_t generation,
                         std::shared_ptr<const CompletedCapture> capture) override;
  void start_activation_from_records(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                     AutomaticCalibrationBatch batch, std::uint64_t generation) override;

 private:
  void record(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator, RecordedStep step);

  struct Script {
    std::deque<AutomaticBatchPreparation> queued;
    std::vector<RecordedStep> steps;
    std::size_t prepare_calls = 0;
    Hook hook;
  };
  platform::Mutex<Script> script_;
};

}  // namespace movra::algorithms::testing
