// The host's answers to the prompts of an automatic capture. The automatic
// calibration lock is never held while the session operation runs; the
// phase is checked again afterwards, so an answer that raced with a new
// generation, a stop or another cancel leaves the orchestrator alone.

#include <utility>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"

namespace movra::algorithms {

namespace {

// Turns a host's confirm, skip, retry or cancel into a call on the running capture session. Each
// call first matches the source name, then copies the generation, run, session and routes out of
// the phase under the lock. The copied shared pointer keeps the session alive if the phase is
// replaced during the unlocked call. Afterwards the lock is taken again, and only an unchanged
// capture is signalled or, for a cancel, ended.
struct CaptureAddress {
  std::uint64_t generation = 0;
  std::uint64_t run = 0;
  std::shared_ptr<CaptureSession> session;
  std::vector<std::size_t> routes;
};

std::optional<CaptureAddress> capture_of(const AutomaticCalibrationPhase& phase) {
  const auto* capturing = std::get_if<automatic_phase::Capturing>(&phase);
  if (capturing == nullptr) {
    return std::nullopt;
  }
  return CaptureAddress{capturing->generation, capturing->batch.run, capturing->session,
                        capturing->batch.routes};
}

// Generation, run and session id must all match, so a later capture that is also in the Capturing
// phase does not pass for the one that was answered.
bool still_capturing(const AutomaticCalibrationPhase& phase, const CaptureAddress& address) {
  const auto* capturing = std::get_if<automatic_phase::Capturing>(&phase);
  return capturing != nullptr && capturing->generation == address.generation &&
         capturing->batch.run == address.run &&
         capturing->session->session_id() == address.session->session_id();
}

}  // namespace

template <class Operation>
std::expected<void, std::string> AutomaticCalibrationOrchestrator::forward_to_capture(std::string_view source,
                                                                                      Operation&& operation) {
  if (source != source_) {
    return std::unexpected(std::string("capture source is stale"));
  }
  // The temporary lock lasts until the end of this statement, so the copy is made under it and the
  // operation below runs without it.
  std::optional<CaptureAddress> address = capture_of(lock_state()->phase);
  if (!address) {
    return std::unexpected(std::string("capture source is not awaiting interaction"));
  }
  if (auto done = operation(*address->session); !done) {
    return std::unexpected(done.error().message());
  }
  // A refused operation has already returned without a signal. If the phase has moved on, the call
  // still succeeds, because the session accepted the answer.
  auto state = lock_state();
  if (still_capturing(state->phase, *address)) {
    signal_change(state);  // the worker publishes the new progress and re-reads the state
  }
  return {};
}

std::expected<void, std::string> AutomaticCalibrationOrchestrator::confirm_capture(
    std::string_view source, std::string_view request_id) {
  return forward_to_capture(source, [&](CaptureSession& session) { return session.confirm(request_id); });
}

std::expected<void, std::string> AutomaticCalibrationOrchestrator::skip_capture_stage(
    std::string_view source, std::string_view request_id) {
  return forward_to_capture(source, [&](CaptureSession& session) { return session.skip(request_id); });
}

std::expected<void, std::string> AutomaticCalibrationOrchestrator::retry_capture_stage(
    std::string_view source, std::string_view stage_id) {
  return forward_to_capture(source, [&](CaptureSession& session) { return session.retry(stage_id); });
}

// Does not use forward_to_capture: the session's cancel takes no request id, so the id is compared
// here with the snapshot's, and a missing id counts as stale.
std::expected<void, std::string> AutomaticCalibrationOrchestrator::cancel_capture(
    std::string_view source, std::string_view request_id) {
  const auto stale = [] { return std::unexpected(std::string("capture request is stale")); };
  if (source != source_) {
    return std::unexpected(std::string("capture source is stale"));
  }
  std::optional<CaptureAddress> address = capture_of(lock_state()->phase);
  if (!address) {
    return stale();
  }
  const CaptureSessionSnapshot snapshot = address->session->snapshot();
  if (!snapshot.request_id || *snapshot.request_id != request_id) {
    return stale();
  }
  if (auto cancelled = address->session->cancel(); !cancelled) {
    return std::unexpected(cancelled.error().message());
  }
  // Declared before the lock so that it is destroyed after it: the old phase, with its batch and
  // session reference, is released once the lock is free.
  AutomaticCalibrationPhase ended;
  auto state = lock_state();
  if (still_capturing(state->phase, *address)) {
    // With pending cleared and done left as it was, the idle orchestrator does not prepare the
    // cancelled routes again by itself.
    for (std::size_t route : address->routes) {
      state->entries.at(route).pending = false;
    }
    ended = std::exchange(state->phase, automatic_phase::Idle{});
    signal_change(state);
  }
  return {};
}

}  // namespace movra::algorithms
