#pragma once
// Scripted stand-ins of the retargeting, capture interaction and capture
// control services for the layers that call them (the glove retargeting
// task, the terminal, the C interface). Thread-safe: the SDK calls them from
// its threads while a test scripts and reads them from its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "algorithms/services/capture_control_service.hpp"
#include "algorithms/services/retargeting_service.hpp"

namespace movra::testing {

// One submit_frame call as the fake received it.
struct SubmittedFrame {
  std::string source;
  json::Value payload;
  double timestamp = 0.0;
};

class FakeRetargetingService final : public RetargetingService {
 public:
  FakeRetargetingService() = default;

  void activate_source(const SourceId& source) override;
  void deactivate_source(const SourceId& source) override;
  // The target scripted for the source, else hand.skeleton.left; the
  // scripted refusal when there is one.
  std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) override;
  // Recorded; for each pass-through target of the source, queues a
  // completed output whose command is the payload and whose metadata has
  // "mode": "pass_through", as a pass-through route does.
  void submit_frame(const SourceId& source, json::Value payload, double timestamp) override;
  std::vector<TargetId> routes_for_source(const SourceId& source) override;
  std::vector<algorithms::RouteKey> routes_for_sources(std::span<const SourceId> sources) override;
  // The queued outputs of the source, oldest first; the others stay.
  std::vector<algorithms::RouteOutput> take_results(const SourceId& source) override;
  // The pushed call changes of the source, oldest first; the others stay.
  std::vector<algorithms::RouteCallChange> take_call_changes(const SourceId& source) override;
  // Recorded apart from calls(): "{source} {target}".
  void keep_calibration_events(const SourceId& source, const TargetId& target) override;

  // --- scripting ---
  void set_routes(const std::string& source, std::vector<TargetId> targets);
  // Routes of the source that answer every frame with its payload.
  void set_pass_through(const std::string& source, std::vector<TargetId> targets);
  void set_skeleton_answer(std::expected<TargetId, std::string> answer);
  void push_result(algorithms::RouteOutput output);
  void push_call_change(const std::string& source, algorithms::RouteCallChange change);

  // --- what happened ---
  // "activate_source {source}", "deactivate_source {source}",
  // "activate_builtin_skeleton {source}", "submit_frame {source}",
  // "routes_for_source {source}", "take_results {source}", in call order.
  [[nodiscard]] std::vector<std::string> calls() const;
  // The routes asked for calibration debug events, in call order.
  [[nodiscard]] std::vector<std::string> calibration_event_routes() const;
  [[nodiscard]] std::vector<SubmittedFrame> submitted() const;
  [[nodiscard]] std::size_t submit_count() const;
  // Forgets the recorded calls (not the frames).
  void clear_calls();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<TargetId>> routes_;
  std::map<std::string, std::vector<TargetId>> pass_through_;
  std::optional<std::expected<TargetId, std::string>> skeleton_answer_;
  std::deque<algorithms::RouteOutput> results_;
  std::vector<std::pair<std::string, algorithms::RouteCallChange>> call_changes_;
  std::vector<std::string> calls_;
  std::vector<std::string> calibration_event_routes_;
  std::vector<SubmittedFrame> submitted_;
  // Calls to take_results are not recorded once this many were, so a
  // long run does not grow the log without bound.
  std::size_t take_results_logged_ = 0;
};

// A completed output as a route gives it (frame timestamp `timestamp`).
[[nodiscard]] algorithms::RouteOutput completed_output(const std::string& source, const TargetId& target,
                                                       std::optional<json::Value> command, double timestamp,
                                                       json::Value metadata = json::Value::object());
[[nodiscard]] algorithms::RouteOutput failed_output(const std::string& source, const TargetId& target,
                                                    std::optional<double> timestamp, std::string message);

// The broker reduced to its two observable parts: the pending flag and the
// listeners, which are told every change outside the fake's lock.
class FakeCaptureInteractionService final : public CaptureInteractionService {
 public:
  [[nodiscard]] bool has_pending_prompt() const override;
  // A new pending prompt (listeners told true) or the pending one's label.
  std::expected<CapturePromptHandle, std::string> post_prompt(std::string label) override;
  CaptureInteractionSubscription subscribe(CaptureInteractionListener listener) override;

  // Sets the flag and, when it changed, tells every listener on the
  // calling thread.
  void set_prompt_pending(bool pending);
  [[nodiscard]] std::size_t listener_count() const;
  // How many subscriptions were released so far.
  [[nodiscard]] std::size_t unsubscribe_count() const;

 private:
  void notify(bool pending);

  mutable std::mutex mutex_;
  bool pending_ = false;
  std::optional<std::string> label_;
  std::uint64_t next_request_ = 0;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, CaptureInteractionListener> listeners_;
  std::size_t unsubscribes_ = 0;
  // Shared with the subscriptions and handles, which must not outlive the
  // fake's state.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Records each capture action and answers it as scripted: accepted, refused
// or thrown.
class RecordingCaptureControl final : public CaptureControlService {
 public:
  std::expected<void, std::string> confirm(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> skip(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> cancel(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> retry(const SourceId& source, std::string_view stage_id) override;

  // The next `count` actions are refused with `text`.
  void refuse_next(std::size_t count, std::string text = "refused");
  // Every later action is recorded, then throws std::runtime_error.
  void throw_from_now_on();
  // Runs inside every later action once it is recorded, with its line and no
  // lock held (to hold the caller inside the call, say).
  void set_on_call(std::function<void(const std::string& line)> hook);
  // "confirm glove.a.left r1", one line per action in call order, refused ones included.
  [[nodiscard]] std::vector<std::string> calls();
  // Waits until at least `count` actions were made; false after `deadline`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::expected<void, std::string> record(std::string line);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::size_t refusals_ = 0;
  std::string refusal_text_;
  bool throwing_ = false;
  std::function<void(const std::string&)> on_call_;
};

}  // namespace movra::testing
