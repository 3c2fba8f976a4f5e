/*
 * Answers service calls from queues, maps and flags that a test fills, and logs what was asked. On
 * the retargeting side, frames and pushed outputs meet in one queue, which take_results drains
 * source by source. The interaction side holds a single prompt slot and tells its listeners of
 * each change, while the four capture actions all pass through one recording function. Each class
 * guards its state with its own non-recursive mutex, so listeners and hooks run after the lock is
 * released, and a method that locks must not be called from a section that already holds it.
 */
#include "algorithms/services/testing/fake_services.hpp"

#include <stdexcept>
#include <utility>

namespace movra::testing {

namespace {
// The limit counts calls for all sources together. After 100 polls the log holds 64 take_results
// lines, yet the other 36 still returned their outputs.
constexpr std::size_t kTakeResultsLogLimit = 64;
}  // namespace

void FakeRetargetingService::activate_source(const SourceId& source) {
  std::lock_guard lock(mutex_);
  calls_.push_back("activate_source " + source.text());
}

void FakeRetargetingService::deactivate_source(const SourceId& source) {
  std::lock_guard lock(mutex_);
  calls_.push_back("deactivate_source " + source.text());
}

std::expected<TargetId, std::string> FakeRetargetingService::activate_builtin_skeleton(
    const SourceId& source) {
  std::lock_guard lock(mutex_);
  calls_.push_back("activate_builtin_skeleton " + source.text());
  // The answer is copied, not consumed, so it holds for each later call until another is set. It
  // is one answer for all sources.
  if (skeleton_answer_) return *skeleton_answer_;
  return TargetId::parse("hand.skeleton.left").value();
}

void FakeRetargetingService::submit_frame(const SourceId& source, json::Value payload, double timestamp) {
  std::lock_guard lock(mutex_);
  calls_.push_back("submit_frame " + source.text());
  // The payload is copied here and not moved, because the pass-through outputs below still need
  // it.
  submitted_.push_back(SubmittedFrame{source.text(), payload, timestamp});
  // Just the sources given to set_pass_through produce outputs by themselves. For targets from
  // set_routes the frame is recorded and the test supplies results with push_result.
  if (auto found = pass_through_.find(source.text()); found != pass_through_.end()) {
    json::Value metadata = json::Value::object();
    metadata["mode"] = "pass_through";
    // Each target gets its own output with the same payload and timestamp, so a frame for a source
    // with two targets queues two outputs.
    for (const TargetId& target : found->second)
      results_.push_back(completed_output(source.text(), target, payload, timestamp, metadata));
  }
}

std::vector<algorithms::RouteCallChange> FakeRetargetingService::take_call_changes(const SourceId& source) {
  std::lock_guard lock(mutex_);
  std::vector<algorithms::RouteCallChange> taken;
  // A matching change is moved out as its entry is marked for removal, so it is handed out once.
  // With a1, b1, a2 queued, taking source a returns a1 and a2 and leaves b1. This call is not
  // logged in calls().
  std::erase_if(call_changes_, [&](auto& entry) {
    if (entry.first != source.text()) return false;
    taken.push_back(std::move(entry.second));
    return true;
  });
  return taken;
}

void FakeRetargetingService::push_call_change(const std::string& source, algorithms::RouteCallChange change) {
  std::lock_guard lock(mutex_);
  call_changes_.emplace_back(source, std::move(change));
}

void FakeRetargetingService::keep_calibration_events(const SourceId& source, const TargetId& target) {
  std::lock_guard lock(mutex_);
  calibration_event_routes_.push_back(source.text() + " " + target.text());
}

std::vector<TargetId> FakeRetargetingService::routes_for_source(const SourceId& source) {
  std::lock_guard lock(mutex_);
  calls_.push_back("routes_for_source " + source.text());
  std::vector<TargetId> targets;
  // Scripted routes come first, then the pass-through ones. The two lists are joined without a
  // check for repeats, so a target in both appears twice.
  if (auto found = routes_.find(source.text()); found != routes_.end()) targets = found->second;
  if (auto found = pass_through_.find(source.text()); found != pass_through_.end())
    targets.insert(targets.end(), found->second.begin(), found->second.end());
  return targets;
}

// Takes no lock of its own because routes_for_source does so for each source. It also adds one log
// line per source, so asking for three sources logs three routes_for_source lines.
std::vector<algorithms::RouteKey> FakeRetargetingService::routes_for_sources(
    std::span<const SourceId> sources) {
  std::vector<algorithms::RouteKey> keys;
  for (const SourceId& source : sources)
    for (TargetId& target : routes_for_source(source))
      keys.push_back(algorithms::RouteKey{source.text(), std::move(target)});
  return keys;
}

std::vector<algorithms::RouteOutput> FakeRetargetingService::take_results(const SourceId& source) {
  std::lock_guard lock(mutex_);
  // Past the limit only the logging stops; the outputs below are still taken.
  if (take_results_logged_ < kTakeResultsLogLimit) {
    ++take_results_logged_;
    calls_.push_back("take_results " + source.text());
  }
  std::vector<algorithms::RouteOutput> taken;
  std::deque<algorithms::RouteOutput> kept;
  for (auto& output : results_) {
    // Both kinds of output carry a source, so one generic visitor reads it. The result is a
    // reference into the output itself, so the comparison has to come before the output is moved.
    const std::string& of = std::visit([](const auto& o) -> const std::string& { return o.source; }, output);
    if (of == source.text()) {
      taken.push_back(std::move(output));
    } else {
      kept.push_back(std::move(output));
    }
  }
  // The outputs of other sources go back in their old order, because kept was filled from front to
  // back.
  results_.swap(kept);
  return taken;
}

// Replaces the source's earlier targets. An empty list leaves the source known but without
// scripted routes.
void FakeRetargetingService::set_routes(const std::string& source, std::vector<TargetId> targets) {
  std::lock_guard lock(mutex_);
  routes_[source] = std::move(targets);
}

void FakeRetargetingService::set_pass_through(const std::string& source, std::vector<TargetId> targets) {
  std::lock_guard lock(mutex_);
  pass_through_[source] = std::move(targets);
}

void FakeRetargetingService::set_skeleton_answer(std::expected<TargetId, std::string> answer) {
  std::lock_guard lock(mutex_);
  skeleton_answer_ = std::move(answer);
}

void FakeRetargetingService::push_result(algorithms::RouteOutput output) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(output));
}

std::vector<std::string> FakeRetargetingService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeRetargetingService::calibration_event_routes() const {
  std::lock_guard lock(mutex_);
  return calibration_event_routes_;
}

std::vector<SubmittedFrame> FakeRetargetingService::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

// Counts the frames without copying their payloads, which makes it cheaper to poll than
// submitted().
std::size_t FakeRetargetingService::submit_count() const {
  std::lock_guard lock(mutex_);
  return submitted_.size();
}

void FakeRetargetingService::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  // The counter is reset with the log; otherwise take_results calls would stay unrecorded after
  // the limit had once been reached.
  take_results_logged_ = 0;
}

algorithms::RouteOutput completed_output(const std::string& source, const TargetId& target,
                                         std::optional<json::Value> command, double timestamp,
                                         json::Value metadata) {
  algorithms::RetargetingStepOutput step;
  step.command = std::move(command);
  step.metadata = std::move(metadata);
  return algorithms::RouteOutputCompleted{.source = source,
                                          .target = target,
                                          .calibrations = {},
                                          .output = std::move(step),
                                          .timestamp = timestamp};
}

algorithms::RouteOutput failed_output(const std::string& source, const TargetId& target,
                                      std::optional<double> timestamp, std::string message) {
  return algorithms::RouteOutputFailed{
      .timestamp = timestamp, .source = source, .target = target, .message = std::move(message)};
}

bool FakeCaptureInteractionService::has_pending_prompt() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::expected<CapturePromptHandle, std::string> FakeCaptureInteractionService::post_prompt(
    std::string label) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Only one prompt can be pending. A second is refused with the label of the first, or with an
    // empty text when set_prompt_pending raised the flag, as that sets no label.
    if (pending_) return std::unexpected(label_.value_or(std::string()));
    pending_ = true;
    label_ = std::move(label);
    id = ++next_request_;
  }
  // Listeners are told after the lock is released, so they can call back into this object, for
  // instance to ask has_pending_prompt.
  notify(true);
  // The handle keeps a weak reference to alive_, whose one lasting owner is this object. Once the
  // object is destroyed the reference has expired, and the release returns before it touches any
  // member.
  std::weak_ptr<int> alive = alive_;
  return CapturePromptHandle(id, [this, alive, id] {
    if (alive.expired()) return;
    {
      std::lock_guard lock(mutex_);
      // A handle clears only its own prompt. If prompt 1 was cleared by set_prompt_pending and
      // prompt 2 was then posted, releasing handle 1 finds next_request_ at 2 and does nothing.
      // Listeners are not told either.
      if (!pending_ || next_request_ != id) return;
      pending_ = false;
      label_.reset();
    }
    notify(false);
  });
}

// The listener is stored but not called with the current state, so a subscriber that needs to know
// about a prompt already pending must ask has_pending_prompt.
CaptureInteractionSubscription FakeCaptureInteractionService::subscribe(CaptureInteractionListener listener) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_listener_;
    listeners_.emplace(id, std::move(listener));
  }
  std::weak_ptr<int> alive = alive_;
  return CaptureInteractionSubscription([this, alive, id] {
    // The same guard as for prompt handles: a subscription released after this object is gone does
    // nothing.
    if (alive.expired()) return;
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
    ++unsubscribes_;
  });
}

void FakeCaptureInteractionService::set_prompt_pending(bool pending) {
  {
    std::lock_guard lock(mutex_);
    // Setting the value it already has is silent, so listeners hear changes and not repeats.
    if (pending_ == pending) return;
    pending_ = pending;
    // Clearing drops the label too, so a later refusal cannot show the text of a prompt that has
    // ended.
    if (!pending) label_.reset();
  }
  notify(pending);
}

std::size_t FakeCaptureInteractionService::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::size_t FakeCaptureInteractionService::unsubscribe_count() const {
  std::lock_guard lock(mutex_);
  return unsubscribes_;
}

void FakeCaptureInteractionService::notify(bool pending) {
  std::vector<CaptureInteractionListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // The listeners are copied under the lock and called without it. A callback may therefore
    // subscribe or release a subscription without deadlocking or disturbing the loop. Ids rise
    // with each subscription and the map is sorted by id, so earlier subscribers are called first.
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)(pending);
}

// The four actions differ only in the text they record: the verb, the source and the last word,
// which is a request id here and a stage id for retry. The outcome is decided in record.
std::expected<void, std::string> RecordingCaptureControl::confirm(const SourceId& source,
                                                                  std::string_view request_id) {
  return record("confirm " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::skip(const SourceId& source,
                                                               std::string_view request_id) {
  return record("skip " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::cancel(const SourceId& source,
                                                                 std::string_view request_id) {
  return record("cancel " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::retry(const SourceId& source,
                                                                std::string_view stage_id) {
  return record("retry " + source.text() + " " + std::string(stage_id));
}

void RecordingCaptureControl::refuse_next(std::size_t count, std::string text) {
  std::lock_guard lock(mutex_);
  // The count is set, not added: two refusals asked for and then one leaves one. A count of zero
  // cancels those still outstanding.
  refusals_ = count;
  refusal_text_ = std::move(text);
}

void RecordingCaptureControl::throw_from_now_on() {
  std::lock_guard lock(mutex_);
  // Nothing resets this flag, so the object throws for the rest of its life.
  throwing_ = true;
}

void RecordingCaptureControl::set_on_call(std::function<void(const std::string& line)> hook) {
  // Replaces the earlier hook, and an empty function removes it. A call that has already copied
  // the old hook still runs that one.
  std::lock_guard lock(mutex_);
  on_call_ = std::move(hook);
}

std::vector<std::string> RecordingCaptureControl::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool RecordingCaptureControl::wait_for_calls(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting, so a count already reached returns at once. The log
  // is never cleared, so the count covers all actions since construction.
  return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= count; });
}

// Records the action and reads the scripted outcome in one locked step, then runs the hook and
// delivers the outcome without the lock.
std::expected<void, std::string> RecordingCaptureControl::record(std::string line) {
  std::function<void(const std::string&)> hook;
  bool throwing = false;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    // Waiters are woken as soon as the line is in the log, so wait_for_calls can return while the
    // action is still inside its hook.
    changed_.notify_all();
    hook = on_call_;
    throwing = throwing_;
    // Throwing takes precedence, and a thrown action does not use up a scripted refusal.
    if (!throwing && refusals_ > 0) {
      --refusals_;
      refusal = refusal_text_;
    }
  }
  // With no lock held, a hook may block here while other threads still read calls() or change the
  // script. It runs before the outcome is delivered, so refused and throwing actions reach it too.
  if (hook) hook(line);
  if (throwing) throw std::runtime_error("capture control failed");
  if (refusal) return std::unexpected(std::move(*refusal));
  return {};
}

}  // namespace movra::testing
