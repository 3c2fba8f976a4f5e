/*
 * Stands in for a calibration orchestrator by writing each notification and control call as a text
 * line into one mutex-guarded state, from which the scripted answers are also read. A thread
 * started by start sleeps on the condition variable until shutdown clears the running flag, then
 * shutdown joins it and marks the state joined. The collection's factory builds an orchestrator,
 * files it in its list and then starts it, so a test can look it up by source and read its lines,
 * even after the runtime has let go of it.
 */
#include "algorithms/retargeting/runtime/testing/recording_automatic_calibration_orchestrator.hpp"

#include <utility>

namespace movra::algorithms::testing {
namespace {
// Passed to the ordinary lock calls. shutdown uses lock_ignoring_poison instead, so it has no need
// of this text.
constexpr std::string_view kRecorderLock = "recording orchestrator lock poisoned";
}  // namespace

RecordingAutomaticCalibrationOrchestrator::RecordingAutomaticCalibrationOrchestrator(
    SourceId source, std::vector<OrchestratorRoute> routes)
    : source_(std::move(source)), routes_(std::move(routes)) {}

// After an explicit shutdown this second run returns at the joined flag, so it adds no further
// "shutdown" line.
RecordingAutomaticCalibrationOrchestrator::~RecordingAutomaticCalibrationOrchestrator() { shutdown(); }

std::expected<void, std::string> RecordingAutomaticCalibrationOrchestrator::start() {
  // The thread does no work of its own; it exists so that tests can count it and see whether it
  // was joined.
  auto thread = platform::spawn_thread({}, [this] {
    auto state = state_.lock(kRecorderLock);
    // The wait gives the lock up while it sleeps, so other threads can go on recording. Because
    // the predicate looks at the flag, a shutdown that ran before this thread got here is noticed
    // too.
    changed_.wait(state, [&] { return !state->running; });
  });
  if (!thread) {
    // thread_ is left as it was built, which is the case the joinable test in shutdown is there
    // for.
    return std::unexpected(std::move(thread.error()));
  }
  *thread_.lock(kRecorderLock) = std::move(*thread);
  return {};
}

void RecordingAutomaticCalibrationOrchestrator::record(std::string line) {
  auto state = state_.lock(kRecorderLock);
  state->calls.push_back(std::move(line));
}

void RecordingAutomaticCalibrationOrchestrator::on_new_generation(std::uint64_t generation) {
  record("on_new_generation " + std::to_string(generation));
}

void RecordingAutomaticCalibrationOrchestrator::on_frame() { record("on_frame"); }

void RecordingAutomaticCalibrationOrchestrator::on_builtin_skeleton_activated(
    const TargetId& target, std::optional<std::uint64_t> generation) {
  // An activation made while the source has no generation ends in "none", as in "skeleton
  // hand.skeleton.left none".
  record("skeleton " + target.text() + " " + (generation ? std::to_string(*generation) : "none"));
}

void RecordingAutomaticCalibrationOrchestrator::stop_source() { record("stop_source"); }

void RecordingAutomaticCalibrationOrchestrator::shutdown() {
  {
    // Also reached from the destructor, so it has to get through when another thread failed while
    // holding the lock.
    auto state = state_.lock_ignoring_poison();
    if (state->joined) {
      return;
    }
    state->calls.push_back("shutdown");
    // Changed under the lock that the waiting thread's predicate is checked under, so the wake-up
    // cannot fall between its check and its sleep.
    state->running = false;
    changed_.notify_all();
  }
  // The state lock was released at the end of the block above. The woken thread needs that lock to
  // leave its wait, so joining while holding it would deadlock.
  auto thread = thread_.lock_ignoring_poison();
  if (thread->joinable()) {
    thread->join();
  }
  // Set last, so thread_joined gives true only once the join is over. It is also set when no
  // thread was ever started.
  state_.lock_ignoring_poison()->joined = true;
}

std::expected<void, std::string> RecordingAutomaticCalibrationOrchestrator::confirm_capture(
    const SourceId& source, std::string_view request_id) {
  auto state = state_.lock(kRecorderLock);
  // The line is written before the answer is given, so a call that gets a scripted failure still
  // shows up in calls.
  state->calls.push_back("confirm " + source.text() + " " + std::string(request_id));
  // Returns a copy: one scripted result serves every later control call until it is replaced.
  return state->capture_result;
}

std::expected<void, std::string> RecordingAutomaticCalibrationOrchestrator::skip_capture_stage(
    const SourceId& source, std::string_view request_id) {
  auto state = state_.lock(kRecorderLock);
  state->calls.push_back("skip " + source.text() + " " + std::string(request_id));
  return state->capture_result;
}

std::expected<void, std::string> RecordingAutomaticCalibrationOrchestrator::retry_capture_stage(
    const SourceId& source, std::string_view stage_id) {
  auto state = state_.lock(kRecorderLock);
  state->calls.push_back("retry " + source.text() + " " + std::string(stage_id));
  return state->capture_result;
}

std::expected<void, std::string> RecordingAutomaticCalibrationOrchestrator::cancel_capture(
    const SourceId& source, std::string_view request_id) {
  auto state = state_.lock(kRecorderLock);
  state->calls.push_back("cancel " + source.text() + " " + std::string(request_id));
  return state->capture_result;
}

std::optional<CaptureProgress> RecordingAutomaticCalibrationOrchestrator::capture_progress() {
  return state_.lock(kRecorderLock)->capture;
}

std::optional<CalibrationSessionSnapshot> RecordingAutomaticCalibrationOrchestrator::calibration_snapshot() {
  return state_.lock(kRecorderLock)->calibration;
}

void RecordingAutomaticCalibrationOrchestrator::script_sessions(
    std::optional<CaptureProgress> capture, std::optional<CalibrationSessionSnapshot> calibration) {
  auto state = state_.lock(kRecorderLock);
  // Both values are replaced together, so passing nullopt for one of them clears what was scripted
  // earlier.
  state->capture = std::move(capture);
  state->calibration = std::move(calibration);
}

std::vector<std::string> RecordingAutomaticCalibrationOrchestrator::calls() {
  // A copy taken under the lock, which later calls do not change.
  return state_.lock(kRecorderLock)->calls;
}

void RecordingAutomaticCalibrationOrchestrator::script_capture_result(
    std::expected<void, std::string> result) {
  state_.lock(kRecorderLock)->capture_result = std::move(result);
}

bool RecordingAutomaticCalibrationOrchestrator::thread_joined() { return state_.lock(kRecorderLock)->joined; }

AutomaticCalibrationOrchestratorFactory RecordingAutomaticCalibrationOrchestrators::factory() {
  return [this](const SourceId& source, std::vector<OrchestratorRoute> routes, const CalibrationContext&)
             -> std::expected<std::shared_ptr<AutomaticCalibrationOrchestratorInterface>, std::string> {
    auto orchestrator =
        std::make_shared<RecordingAutomaticCalibrationOrchestrator>(source, std::move(routes));
    // Filed before the start, so an orchestrator whose thread could not be started is still listed
    // by all(), with no calls recorded.
    made.lock(kRecorderLock)->push_back(orchestrator);
    if (auto started = orchestrator->start(); !started) {
      // A fixed text takes the place of the one start returned.
      return std::unexpected("failed to spawn thread");
    }
    return orchestrator;
  };
}

std::shared_ptr<RecordingAutomaticCalibrationOrchestrator> RecordingAutomaticCalibrationOrchestrators::of(
    std::string_view source) {
  for (const auto& orchestrator : *made.lock(kRecorderLock)) {
    // The first one made for the source wins if there are several; a source without any gives
    // null.
    if (orchestrator->source().text() == source) {
      return orchestrator;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<RecordingAutomaticCalibrationOrchestrator>>
RecordingAutomaticCalibrationOrchestrators::all() {
  // The copied pointers keep the orchestrators alive after the runtime has dropped its own.
  return *made.lock(kRecorderLock);
}

}  // namespace movra::algorithms::testing
