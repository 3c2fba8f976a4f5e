#pragma once
// The capture interaction monitor of one glove source: while the source's
// capture session waits for an operator to confirm a stage and no console
// prompt is open to answer it, the host is told, as diagnostics, that a
// capture request awaits external interaction, and later that it no longer
// does. Each glove retargeting task owns one; the task's start and stop
// switch it on and off.
//
// Threads: the update thread (start, stop), the capture progress
// subscription's worker and whichever thread makes the capture interaction
// service deliver. Every access takes the monitor's lock, and events are
// emitted while it is held (monitor lock, then the hub's own locks).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/models/diagnostics.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "core/topic_pubsub/topic_slot.hpp"
#include "platform/mutex.hpp"

namespace movra {

struct GloveRetargetingTaskTestAccess;

inline constexpr std::string_view kCaptureInteractionRequiredCode = "capture_interaction_required";
inline constexpr std::string_view kCaptureInteractionAwaitingMessage =
    "capture session is awaiting external interaction";
inline constexpr std::string_view kCaptureInteractionEndedMessage =
    "capture session no longer requires external interaction";
inline constexpr std::string_view kCaptureInteractionMonitorLockPoisoned =
    "capture interaction monitor lock should not be poisoned";
// Capacity of the monitor's capture progress subscription.
inline constexpr std::uint64_t kCaptureProgressSubscriptionCapacity = 64;

// The warning (awaiting) or info (ended) event for `request_id`: source only,
// no target, no source time, field "request_id".
[[nodiscard]] DiagnosticEvent capture_interaction_event(const std::string& source, bool awaiting,
                                                        const std::string& request_id);

// Where the monitor's events go; the diagnostics hub's emit unless a test
// puts something in its place.
using CaptureInteractionEmitter = std::function<void(DiagnosticEvent)>;

class CaptureInteractionMonitor {
 public:
  CaptureInteractionMonitor(std::string source, CaptureInteractionEmitter emit);

  CaptureInteractionMonitor(const CaptureInteractionMonitor&) = delete;
  CaptureInteractionMonitor& operator=(const CaptureInteractionMonitor&) = delete;

  // The progress subscription's callback: a sample whose topic sequence is
  // not above the mark is ignored; otherwise the mark moves to it and, while
  // running, the request awaiting confirmation (if any) becomes the one to
  // announce.
  void on_capture_progress(const TopicSample<algorithms::CaptureProgress>& sample);
  // The capture interaction service's listener.
  void on_prompt_state(bool pending);

  // The task's start: running, then refresh.
  void start();
  // The task's stop: the mark raised to `newest_sequence` (the newest
  // retained progress sample's, when there is one), not running, no awaited
  // request, then refresh, which withdraws an open announcement.
  void stop(std::optional<std::uint64_t> newest_sequence);

 private:
  // Reads whether it runs and its mark (testing/retargeting_task_access.hpp).
  friend struct GloveRetargetingTaskTestAccess;

  struct State {
    std::optional<std::uint64_t> capture_progress_mark;
    std::optional<std::string> awaiting_request_id;
    std::optional<std::string> announced_request_id;
    bool prompt_pending = false;
    bool running = false;
  };

  // Compares and announces; called with the lock held.
  void refresh(State& state);

  const std::string source_;
  CaptureInteractionEmitter emit_;
  mutable platform::Mutex<State> state_;
};

// The subscriptions made for a monitor, owned by its task. Released in
// order: the progress subscription (its worker joined), then the prompt
// listener; neither while a monitor lock is held.
class MonitorSubscriptions {
 public:
  MonitorSubscriptions(SubscriptionHandle capture_progress, CaptureInteractionSubscription prompt) noexcept
      : capture_progress_(std::move(capture_progress)), prompt_(std::move(prompt)) {}
  // The moved-from value controls nothing.
  MonitorSubscriptions(MonitorSubscriptions&& other) noexcept
      : capture_progress_(std::exchange(other.capture_progress_, std::nullopt)),
        prompt_(std::move(other.prompt_)) {}
  MonitorSubscriptions& operator=(MonitorSubscriptions&&) = delete;
  MonitorSubscriptions(const MonitorSubscriptions&) = delete;
  MonitorSubscriptions& operator=(const MonitorSubscriptions&) = delete;
  ~MonitorSubscriptions();

 private:
  std::optional<SubscriptionHandle> capture_progress_;
  CaptureInteractionSubscription prompt_;
};

struct MonitorConstruction {
  std::shared_ptr<CaptureInteractionMonitor> monitor;
  MonitorSubscriptions subscriptions;
};

// Builds the monitor and subscribes it: the prompt listener first, then the
// current prompt state (nothing is announced, as it is not running), then
// the capture progress topic (Bounded 64), activated.
[[nodiscard]] MonitorConstruction make_capture_interaction_monitor(
    std::string source, CaptureInteractionEmitter emit, CaptureInteractionService& interaction,
    const std::shared_ptr<TopicSlot<algorithms::CaptureProgress>>& capture_progress,
    DiagnosticsHubHandle callback_diagnostics);

// The hub's emit as an emitter; a failed emission is ignored.
[[nodiscard]] CaptureInteractionEmitter hub_emitter(DiagnosticsHub hub);

}  // namespace movra
