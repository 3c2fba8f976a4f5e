/*
 * Plays back batch preparations that a test queued and logs each batch step the orchestrator
 * starts. Preparations leave the queue in first-in order through prepare, while the three start
 * functions all go through record, which stores the step and then calls the hook. Queue, log, call
 * count and hook sit behind one mutex, so a test can read them while another thread drives the
 * steps.
 */
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/scripted_steps.hpp"

#include <utility>

namespace movra::algorithms::testing {

namespace {
constexpr std::string_view kScriptLock = "scripted steps lock poisoned";
}

void ScriptedSteps::queue(AutomaticBatchPreparation preparation) {
  script_.lock(kScriptLock)->queued.push_back(std::move(preparation));
}

void ScriptedSteps::set_hook(Hook hook) { script_.lock(kScriptLock)->hook = std::move(hook); }

std::vector<RecordedStep> ScriptedSteps::steps() { return script_.lock(kScriptLock)->steps; }

std::size_t ScriptedSteps::prepare_calls() { return script_.lock(kScriptLock)->prepare_calls; }

AutomaticBatchPreparation ScriptedSteps::prepare(AutomaticCalibrationOrchestrator& orchestrator,
                                                 AutomaticStateGuard& /*state*/,
                                                 std::uint64_t /*generation*/) {
  auto script = script_.lock(kScriptLock);
  // Counted before the queue is looked at, so calls that find nothing to do count as well.
  script->prepare_calls += 1;
  if (script->queued.empty()) {
    return NoAutomaticBatch{};
  }
  AutomaticBatchPreparation next = std::move(script->queued.front());
  script->queued.pop_front();
  // The run number is taken at hand-out, not when the test queues the batch, and replaces whatever
  // run the test had set. Other preparation results pass through unchanged.
  if (auto* batch = std::get_if<AutomaticCalibrationBatch>(&next)) {
    batch->run = orchestrator.next_run();
  }
  return next;
}

void ScriptedSteps::record(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                           RecordedStep step) {
  // Copied under the lock but called after its release, so a hook may itself call steps(), queue()
  // or set_hook() without locking the same mutex twice.
  Hook hook;
  {
    auto script = script_.lock(kScriptLock);
    script->steps.push_back(step);
    hook = script->hook;
  }
  if (hook) {
    hook(orchestrator, step);
  }
}

void ScriptedSteps::start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                  AutomaticCalibrationBatch batch, std::uint64_t generation) {
  record(orchestrator, {StepKind::Capture, std::move(batch), generation, nullptr});
}

void ScriptedSteps::start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                      AutomaticCalibrationBatch batch, std::uint64_t generation,
                                      std::shared_ptr<const CompletedCapture> capture) {
  record(orchestrator, {StepKind::Calibration, std::move(batch), generation, std::move(capture)});
}

void ScriptedSteps::start_activation_from_records(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator, AutomaticCalibrationBatch batch,
    std::uint64_t generation) {
  record(orchestrator, {StepKind::Records, std::move(batch), generation, nullptr});
}

}  // namespace movra::algorithms::testing
