/*
 * Turns capture progress samples and prompt notices into paired diagnostics: a warning when a
 * request starts to need outside confirmation, an info event when it no longer does. The callbacks
 * and the task's start and stop change one locked State, and refresh() compares the request that
 * should be announced with the one that was and emits the difference. The factory wires the
 * monitor to both sources while it is still stopped, so nothing is emitted until start() is
 * called.
 */
#include "glove/runtime_task/capture_interaction_monitor.hpp"

#include <utility>

namespace movra {

DiagnosticEvent capture_interaction_event(const std::string& source, bool awaiting,
                                          const std::string& request_id) {
  json::Object fields;
  fields.emplace("request_id", json::Value(request_id));
  return DiagnosticEvent::create(
      awaiting ? DiagnosticLevel::Warning : DiagnosticLevel::Info, kCaptureInteractionRequiredCode,
      awaiting ? kCaptureInteractionAwaitingMessage : kCaptureInteractionEndedMessage, std::nullopt,
      std::string_view(source), std::move(fields));
}

CaptureInteractionMonitor::CaptureInteractionMonitor(std::string source, CaptureInteractionEmitter emit)
    : source_(std::move(source)), emit_(std::move(emit)) {}

void CaptureInteractionMonitor::on_capture_progress(const TopicSample<algorithms::CaptureProgress>& sample) {
  auto state = state_.lock(kCaptureInteractionMonitorLockPoisoned);
  if (state->capture_progress_mark && *state->capture_progress_mark >= sample.topic_sequence) return;
  // The mark moves even while stopped, so a sample that arrives before start() is used up and is
  // not announced later.
  state->capture_progress_mark = sample.topic_sequence;
  if (!state->running) return;
  const algorithms::CaptureStageProgress& stage = sample.value->stage();
  // A stage that awaits confirmation without a request id counts as not awaiting, since an event
  // needs an id to name.
  if (stage.state() == algorithms::CaptureStageState::AwaitingConfirmation && stage.request_id()) {
    state->awaiting_request_id = stage.request_id();
  } else {
    state->awaiting_request_id.reset();
  }
  refresh(*state);
}

void CaptureInteractionMonitor::on_prompt_state(bool pending) {
  auto state = state_.lock(kCaptureInteractionMonitorLockPoisoned);
  state->prompt_pending = pending;
  refresh(*state);
}

void CaptureInteractionMonitor::start() {
  auto state = state_.lock(kCaptureInteractionMonitorLockPoisoned);
  state->running = true;
  refresh(*state);
}

void CaptureInteractionMonitor::stop(std::optional<std::uint64_t> newest_sequence) {
  auto state = state_.lock(kCaptureInteractionMonitorLockPoisoned);
  // The mark is only ever raised. With the mark at 5 and a newest sequence of 9, samples 6 to 9
  // still in the queue are ignored, even after a restart.
  if (newest_sequence &&
      (!state->capture_progress_mark || *state->capture_progress_mark < *newest_sequence)) {
    state->capture_progress_mark = newest_sequence;
  }
  state->running = false;
  state->awaiting_request_id.reset();
  refresh(*state);
}

// A change from request A to request B emits the end of A and then the warning for B; an unchanged
// request emits nothing.
void CaptureInteractionMonitor::refresh(State& state) {
  std::optional<std::string> current;
  if (state.running && !state.prompt_pending && state.awaiting_request_id)
    current = state.awaiting_request_id;
  if (state.announced_request_id == current) return;
  if (state.announced_request_id) {
    // The announcement is cleared before the end is emitted, but a new one is recorded only after
    // its warning went out. If the emitter throws on a warning, the next refresh tries it again.
    std::string ended = std::move(*state.announced_request_id);
    state.announced_request_id.reset();
    emit_(capture_interaction_event(source_, false, ended));
  }
  if (current) {
    emit_(capture_interaction_event(source_, true, *current));
    state.announced_request_id = std::move(current);
  }
}

MonitorSubscriptions::~MonitorSubscriptions() {
  if (capture_progress_) {
    // Joins the worker, so no progress callback runs once this returns; a
    // refusal (only on that worker's own thread) leaves the handle's
    // destructor to stop it.
    (void)capture_progress_->unsubscribe();
    capture_progress_.reset();
  }
  prompt_.unsubscribe();
}

MonitorConstruction make_capture_interaction_monitor(
    std::string source, CaptureInteractionEmitter emit, CaptureInteractionService& interaction,
    const std::shared_ptr<TopicSlot<algorithms::CaptureProgress>>& capture_progress,
    DiagnosticsHubHandle callback_diagnostics) {
  auto monitor = std::make_shared<CaptureInteractionMonitor>(std::move(source), std::move(emit));
  // Each callback holds a shared pointer, so the monitor lives as long as either callback does.
  CaptureInteractionSubscription prompt =
      interaction.subscribe(std::make_shared<const std::function<void(bool)>>(
          [monitor](bool pending) { monitor->on_prompt_state(pending); }));
  // Seeds prompt_pending, whose default of false would be wrong if a prompt is already open at
  // this point.
  monitor->on_prompt_state(interaction.has_pending_prompt());
  SubscriptionHandle progress = capture_progress->subscribe(
      std::move(callback_diagnostics), DeliveryPolicy::bounded(kCaptureProgressSubscriptionCapacity),
      SubscriberCallbacks<algorithms::CaptureProgress>::create(
          [monitor](SharedTopicSample<algorithms::CaptureProgress> sample) {
            monitor->on_capture_progress(*sample);
          }));
  progress.activate();
  return MonitorConstruction{.monitor = std::move(monitor),
                             .subscriptions = MonitorSubscriptions(std::move(progress), std::move(prompt))};
}

CaptureInteractionEmitter hub_emitter(DiagnosticsHub hub) {
  // Without mutable the captured hub would be const inside the call.
  return [hub = std::move(hub)](DiagnosticEvent event) mutable { hub.emit(std::move(event)); };
}

}  // namespace movra
