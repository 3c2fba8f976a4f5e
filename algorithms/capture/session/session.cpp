/*
 * Runs one capture session as a state machine over the stages of its plan and publishes its
 * progress. Controls go through operate: it changes the state, builds a snapshot under the state
 * lock and commits it after that lock is released. The operation lock spans all of this, so values
 * leave in the order of the changes. Advance opens the next pending stage or, when none is left,
 * saves the set. The progress cursor turns each snapshot into the values not yet told. Locks are
 * taken in the order operation, state, generation guard; the cursor lock is taken under the guard,
 * with the state lock free.
 */
#include "algorithms/capture/session/session.hpp"

#include <algorithm>
#include <cmath>

#include "core/ids/uuid.hpp"
#include "core/json/writer.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/whitespace.hpp"
#include "platform/clock.hpp"

namespace movra::algorithms {
namespace {

// One text for each of the session's three own locks, so that a report tells them apart.
constexpr std::string_view kStatePoisoned = "capture session state lock poisoned";
constexpr std::string_view kCursorPoisoned = "capture progress cursor lock poisoned";
constexpr std::string_view kOperationPoisoned = "capture session operation lock poisoned";

// A missing text becomes null, while an empty one stays an empty string.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value strings(const std::vector<std::string>& texts) {
  json::Value array = json::Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

// Puts a comma before each key except the first, so callers must pass true for the first key of an
// object and write the value right after the call.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, name);
  out += ':';
}

}  // namespace

// Nothing leads out of these phases: retry and cancel refuse them, and the coordinator lets a new
// session replace one that has reached them.
bool is_terminal(CaptureSessionPhase phase) noexcept {
  return phase == CaptureSessionPhase::Completed || phase == CaptureSessionPhase::Failed ||
         phase == CaptureSessionPhase::Cancelled;
}

std::string_view name(CaptureNextAction action) noexcept {
  switch (action) {
    case CaptureNextAction::Confirm:
      return "confirm";
    case CaptureNextAction::Collecting:
      return "collecting";
    case CaptureNextAction::Complete:
      return "complete";
    case CaptureNextAction::Failed:
      return "failed";
    case CaptureNextAction::Cancelled:
      return "cancelled";
  }
  // A value that matches no case above gets the same word as Confirm.
  return "confirm";
}

// Derives everything from the data passed in and changes nothing there, so the caller must hold
// the state lock. The result owns its copies and can be used after the lock is released. Throws if
// a progress value cannot be made from the state.
CaptureSessionSnapshot CaptureSessionSnapshot::build(const std::string& session_id,
                                                     const CaptureSessionData& data) {
  const PreparedCaptureRun& run = *data.run;
  const std::vector<CaptureStagePlan>& plan_stages = run.plan.stages;
  CaptureSessionSnapshot snapshot;

  // The current stage.
  if (data.current && *data.current < plan_stages.size()) {
    const std::size_t i = *data.current;
    snapshot.current_stage = plan_stages[i].stage_id;
    snapshot.request_id = data.stages[i].request_id;
    snapshot.collected_sample_count = data.stages[i].frames.size();
    snapshot.required_sample_count = plan_stages[i].required_sample_count;
  }

  // What a controller may do now.
  const bool terminal = is_terminal(data.phase);
  // Confirm and skip need an open request; retry needs some finished stage; cancel is offered
  // until the session ends. While the first stage collects, cancel alone is left.
  if (data.phase == CaptureSessionPhase::AwaitingConfirmation) {
    snapshot.allowed_operations.push_back(CaptureActionKind::Confirm);
    if (data.current && *data.current < plan_stages.size() && plan_stages[*data.current].optional) {
      snapshot.allowed_operations.push_back(CaptureActionKind::Skip);
    }
  }
  const bool any_finished =
      std::ranges::any_of(data.stages, [](const CaptureSessionStage& s) { return is_finished(s.state); });
  if (!terminal && any_finished) snapshot.allowed_operations.push_back(CaptureActionKind::Retry);
  if (!terminal) snapshot.allowed_operations.push_back(CaptureActionKind::Cancel);

  // Every stage's progress.
  for (std::size_t k = 0; k < plan_stages.size(); ++k) {
    const CaptureStagePlan& plan = plan_stages[k];
    // Stage k of the data belongs to stage k of the plan; at() throws if the data has fewer stages
    // than the plan.
    const CaptureSessionStage& stage = data.stages.at(k);
    auto progress =
        CaptureStageProgress::create(plan.stage_id, plan.prompt, plan.optional, stage.state, stage.origin,
                                     stage.frames.size(), plan.required_sample_count, stage.request_id);
    if (!progress) throw CaptureCommitInvariantFailure(kStageProgressInvariant, std::move(progress.error()));
    snapshot.stage_progress.push_back(std::move(*progress));
  }

  // State and next action.
  switch (data.phase) {
    // The initial phase is reported like waiting for confirmation, but there is no current stage
    // and so no request id to confirm.
    case CaptureSessionPhase::Initial:
    case CaptureSessionPhase::AwaitingConfirmation:
      snapshot.state = CaptureSessionState::Running;
      snapshot.next_action = CaptureNextAction::Confirm;
      break;
    case CaptureSessionPhase::Collecting:
      snapshot.state = CaptureSessionState::Running;
      snapshot.next_action = CaptureNextAction::Collecting;
      break;
    case CaptureSessionPhase::Completed:
      snapshot.state = CaptureSessionState::Completed;
      snapshot.next_action = CaptureNextAction::Complete;
      break;
    case CaptureSessionPhase::Failed:
      snapshot.state = CaptureSessionState::Failed;
      snapshot.next_action = CaptureNextAction::Failed;
      break;
    case CaptureSessionPhase::Cancelled:
      snapshot.state = CaptureSessionState::Cancelled;
      snapshot.next_action = CaptureNextAction::Cancelled;
      break;
  }
  if (data.failure) snapshot.failure = CaptureFailure{CaptureFailureCode::Persistence, *data.failure};

  // The reported stage, after the state its value carries: the current one,
  // else the last that left pending.
  // (A plain index with "none" as the size: GCC 12 misreads an optional here.)
  const std::size_t none = snapshot.stage_progress.size();
  std::size_t reported = snapshot.current_stage ? *data.current : none;
  // Searches from the end. If s1 is completed, s2 was put back to pending by a cancel and s3 was
  // never opened, s1 is reported. With all stages pending the index stays at none and the snapshot
  // has no current progress.
  for (std::size_t k = none; reported == none && k > 0; --k) {
    if (snapshot.stage_progress[k - 1].state() != CaptureStageState::Pending) reported = k - 1;
  }
  if (reported < none) {
    auto value = CaptureProgress::create(session_id, snapshot.state, snapshot.failure, run.source, run.side,
                                         run.operator_id, snapshot.stage_progress[reported]);
    if (!value) throw CaptureCommitInvariantFailure(kProgressInvariant, std::move(value.error()));
    snapshot.current_capture_progress = std::move(*value);
  }

  // The stages not yet finished.
  for (std::size_t k = 0; k < plan_stages.size(); ++k) {
    if (!is_finished(data.stages[k].state)) snapshot.remaining_stages.push_back(plan_stages[k].stage_id);
  }

  // Copies of the session's identity and plan.
  snapshot.session_id = session_id;
  snapshot.source = run.source;
  snapshot.side = run.side;
  snapshot.operator_id = run.operator_id;
  snapshot.plan = run.plan;
  return snapshot;
}

// Every key is written each time; a value that is missing appears as null, so readers need not
// test whether the key exists.
json::Value CaptureSessionSnapshot::to_value() const {
  json::Value value = json::Value::object();
  value["session_id"] = session_id;
  value["source"] = source;
  value["side"] = side;
  value["operator"] = operator_id;
  // The qualification is needed: inside this class the plain name finds the member without
  // parameters and hides the overloads of the namespace.
  value["plan"] = algorithms::to_value(plan);
  value["state"] = std::string(name(state));
  value["current_stage"] = text_or_null(current_stage);
  value["request_id"] = text_or_null(request_id);
  value["collected_sample_count"] = collected_sample_count;
  value["required_sample_count"] = required_sample_count;
  value["remaining_stages"] = strings(remaining_stages);
  json::Value progress = json::Value::array();
  for (const auto& stage : stage_progress) progress.push_back(stage.serialize());
  value["stage_progress"] = std::move(progress);
  value["current_capture_progress"] =
      current_capture_progress ? current_capture_progress->serialize() : json::Value(nullptr);
  json::Value operations = json::Value::array();
  for (const auto kind : allowed_operations) operations.push_back(std::string(name(kind)));
  value["allowed_operations"] = std::move(operations);
  value["next_action"] = std::string(name(next_action));
  value["failure"] = failure ? failure->serialize() : json::Value(nullptr);
  return value;
}

json::Value to_value(const CapturePlan& plan) {
  json::Value value = json::Value::object();
  value["package_ids"] = strings(plan.package_ids);
  json::Value packages = json::Value::array();
  for (const auto& package : plan.resolved_packages) packages.push_back(to_value(package));
  value["resolved_packages"] = std::move(packages);
  json::Value stages = json::Value::array();
  for (const auto& stage : plan.stages) stages.push_back(to_value(stage));
  value["stages"] = std::move(stages);
  return value;
}

json::Value to_value(const CapturePlanPackage& package) {
  json::Value value = json::Value::object();
  value["id"] = package.id;
  value["version"] = package.version;
  return value;
}

json::Value to_value(const CaptureStagePlan& stage) {
  json::Value value = json::Value::object();
  value["stage_id"] = stage.stage_id;
  value["prompt"] = stage.prompt;
  value["required_sample_count"] = stage.required_sample_count;
  value["optional"] = stage.optional;
  return value;
}

// Appends the text directly without building a json::Value. The keys match those of to_value for
// the same type, so a change to one needs the same change in the other.
void write_json(std::string& out, const CaptureStagePlan& stage) {
  out += '{';
  key(out, "stage_id", true);
  json::append_string(out, stage.stage_id);
  key(out, "prompt");
  json::append_string(out, stage.prompt);
  key(out, "required_sample_count");
  out += std::to_string(stage.required_sample_count);
  key(out, "optional");
  out += stage.optional ? "true" : "false";
  out += '}';
}

void write_json(std::string& out, const CaptureStatusStage& stage) {
  out += '{';
  key(out, "stage_id", true);
  json::append_string(out, stage.stage_id);
  key(out, "required_sample_count");
  out += std::to_string(stage.required_sample_count);
  key(out, "state");
  // The flag is written as one of two words, not as a boolean.
  json::append_string(out, stage.needs_capture ? "needs_capture" : "reusable");
  out += '}';
}

// Gives at most one value a call and remembers what it told, so the caller repeats the call with
// the same snapshot until it gives nothing. The index is the stage to tell next; resume_index is
// where to go on after a reopened earlier stage.
std::optional<CaptureProgress> CaptureProgressCursor::next_progress(const CaptureSessionSnapshot& snapshot) {
  const std::vector<CaptureStageProgress>& stages = snapshot.stage_progress;
  bool repositioned = false;
  // Reposition on the current stage.
  if (snapshot.current_stage) {
    const auto found = std::ranges::find(stages, *snapshot.current_stage, &CaptureStageProgress::stage_id);
    if (found != stages.end()) {
      const auto i = static_cast<std::uint64_t>(found - stages.begin());
      // A retry opened a stage that was already told. With the index at 2 and stage 0 reopened, 2
      // is kept in resume_index and the index goes back to 0.
      if (i < index) {
        // A further reopening on the way back must not replace the point kept first, or stages
        // told before would be told again.
        if (!resume_index) resume_index = index;
        index = i;
        last.reset();
        repositioned = true;
      } else if (i > index && index < stages.size() && stages[index].state() == CaptureStageState::Pending) {
        index = i;
        resume_index.reset();
        last.reset();
        repositioned = true;
      }
    }
  }
  // Back to where publication was before a stage was reopened.
  if (!repositioned && resume_index && index < *resume_index && last && is_finished(last->stage_state)) {
    index = *resume_index;
    resume_index.reset();
    last.reset();
  }
  // Nothing new to tell: past the last stage, a pending stage of a running
  // session, or what was told last.
  if (index >= stages.size()) return std::nullopt;
  const CaptureStageProgress& entry = stages[index];
  // In a session that has ended a pending stage is told after all: a cancel puts the open stage
  // back to pending, and this is how the cancelled state gets published.
  if (entry.state() == CaptureStageState::Pending && snapshot.state == CaptureSessionState::Running) {
    return std::nullopt;
  }
  // These four parts decide whether something is new. A further frame changes the count, and a
  // retry changes the request id.
  const Published now{entry.request_id(), entry.collected_sample_count(), snapshot.state, entry.state()};
  if (last && *last == now) return std::nullopt;
  // The value.
  auto value = CaptureProgress::create(snapshot.session_id, snapshot.state, snapshot.failure, snapshot.source,
                                       snapshot.side, snapshot.operator_id, entry);
  if (!value) throw CaptureCommitInvariantFailure(kProgressInvariant, std::move(value.error()));
  // The cursor moves past a finished stage.
  if (is_finished(entry.state())) {
    ++index;
    // Back at the point a reopened stage left: that point is no longer a
    // place to return to, or a later reopening would come back to it and
    // tell a stage reported earlier once more.
    if (resume_index && index < *resume_index) {
      last = now;
    } else {
      resume_index.reset();
      last.reset();
    }
  } else {
    last = now;
  }
  return std::move(*value);
}

// Makes one empty stage for each stage of the plan, so an index means the same stage in both
// lists. The session stays in the initial phase until advance is called.
CaptureSession::CaptureSession(std::string session_id, CaptureStore store,
                               std::shared_ptr<const PreparedCaptureRun> run,
                               std::optional<SourceGenerationGuard> guard,
                               std::shared_ptr<CaptureProgressSink> topics,
                               std::optional<CalibrationInteractionMode> interaction)
    : session_id_(std::move(session_id)),
      store_(std::move(store)),
      guard_(std::move(guard)),
      interaction_(interaction),
      state_(CaptureSessionData{std::nullopt, std::vector<CaptureSessionStage>(run->plan.stages.size()),
                                std::nullopt, run, nullptr, CaptureSessionPhase::Initial}),
      topics_(std::move(topics)) {}

// Must be taken before the state lock and held until the commit is done; otherwise two changes
// could publish in the wrong order.
platform::PoisonMutex::Guard CaptureSession::lock_operation() { return operation_.lock(kOperationPoisoned); }

platform::Mutex<CaptureSessionData>::Guard CaptureSession::lock_state() {
  return state_.lock(kStatePoisoned);
}

// Tells all that is new in the snapshot, one value at a time, and returns whether there was any,
// even without a sink. The caller holds the operation lock and must have released the state lock.
bool CaptureSession::commit(const CaptureSessionSnapshot& snapshot) {
  bool produced = false;
  for (;;) {
    std::optional<CaptureProgress> value;
    {
      // The guard lock is held while one value is computed only: automatic
      // calibration moves the generation under it, so a value is either
      // computed under the old generation or not at all.
      std::optional<platform::PoisonMutex::Guard> generation_held;
      if (guard_) {
        generation_held.emplace(guard_->lock());
        // A stale generation stops the loop before the cursor moves; values published earlier in
        // the same call still count in the result.
        if (guard_->stale()) return produced;
      }
      auto cursor = cursor_.lock(kCursorPoisoned);
      value = cursor->next_progress(snapshot);
    }
    if (!value) return produced;
    produced = true;
    // Published after the cursor lock and the guard lock are released, so the sink does not run
    // under either of them.
    if (topics_) topics_->publish(std::move(*value));
  }
}

namespace {

using ErrorKind = CaptureSessionError::Kind;

std::unexpected<CaptureSessionError> refuse(ErrorKind kind, std::string text) {
  return std::unexpected(CaptureSessionError{std::move(text), kind});
}

// A new id is made each time a stage is opened, so an answer to an earlier request for the same
// stage no longer matches.
std::string fresh_request_id() {
  auto id = ids::random_uuid_hex();
  // Only a system that refuses random bytes gets here; no id can be made.
  if (!id) throw InvariantFailure("capture request ids need random bytes: " + id.error().message());
  return std::move(*id);
}

double unix_seconds_now() {
  const std::int64_t ns = platform::wall_clock_unix_ns();
  if (ns < 0) return 0.0;
  // Whole seconds and the rest are converted apart, because the nanoseconds of a present date are
  // too large for a double to hold exactly. For 1500000000 ns this gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Drops the frames collected so far as well as the request id, so the stage begins from nothing
// when it is opened again.
void back_to_pending(CaptureSessionStage& stage) {
  stage.state = CaptureStageState::Pending;
  stage.frames.clear();
  stage.request_id.reset();
}

}  // namespace

// The phase is checked first, so an id sent while a stage is collecting is an invalid control; a
// wrong id is called stale only while the session awaits an answer.
std::expected<void, CaptureSessionError> check_capture_request(const CaptureSessionData& state,
                                                               std::string_view request_id) {
  if (state.phase != CaptureSessionPhase::AwaitingConfirmation) {
    return refuse(ErrorKind::InvalidControl, "capture session is not awaiting confirmation");
  }
  if (!state.current || *state.current >= state.stages.size() || !state.stages[*state.current].request_id ||
      *state.stages[*state.current].request_id != request_id) {
    return refuse(ErrorKind::StaleRequest, "capture request is stale");
  }
  return {};
}

std::vector<CaptureStageSample> collect_stage_samples(const CaptureSessionData& state) {
  std::vector<CaptureStageSample> samples;
  const auto& plan_stages = state.run->plan.stages;
  for (std::size_t k = 0; k < state.stages.size() && k < plan_stages.size(); ++k) {
    const CaptureSessionStage& stage = state.stages[k];
    // Skipped stages and those without frames leave no entry, so the result can be shorter than
    // the plan and is matched by stage id, not by position.
    if (stage.state != CaptureStageState::Completed || stage.frames.empty()) continue;
    samples.push_back({plan_stages[k].stage_id, stage.frames});
  }
  return samples;
}

// The caller holds the state lock and has already marked the stage just finished. The first
// pending stage in plan order is opened, which may be one before the stage that was just retried.
void CaptureSession::advance(CaptureSessionData& state) const {
  for (std::size_t k = 0; k < state.stages.size(); ++k) {
    if (state.stages[k].state != CaptureStageState::Pending) continue;
    state.stages[k].state = CaptureStageState::AwaitingConfirmation;
    state.stages[k].request_id = fresh_request_id();
    state.current = k;
    state.phase = CaptureSessionPhase::AwaitingConfirmation;
    return;
  }
  state.current.reset();
  // From here no stage is pending. The samples are copied, so the session keeps its own frames
  // after the set has been moved into the store.
  std::vector<CaptureStageSample> samples = collect_stage_samples(state);
  const double created_at = unix_seconds_now();
  // The save runs under the generation commit lock, so automatic calibration
  // cannot move on between the check and the stored set.
  std::optional<platform::PoisonMutex::Guard> generation_held;
  if (guard_) {
    generation_held.emplace(guard_->lock());
    // A session whose generation has passed ends as cancelled, without a failure text, and nothing
    // is saved.
    if (guard_->stale()) {
      state.phase = CaptureSessionPhase::Cancelled;
      return;
    }
  }
  const PreparedCaptureRun& run = *state.run;
  CaptureSet set;
  set.operator_id = run.operator_id;
  set.source_id = run.source;
  set.side = run.side;
  set.created_at = created_at;
  for (const CaptureStagePlan& stage : run.plan.stages) {
    set.requirements.push_back({stage.stage_id, stage.required_sample_count, stage.optional});
  }
  set.stage_samples = std::move(samples);
  std::string failure;
  // A blank operator id, such as two spaces, is refused here and the store is not called.
  if (trim_unicode_whitespace(set.operator_id).empty() || !std::isfinite(set.created_at)) {
    failure = CaptureStoreError::invalid("operator and finite creation time are required").message();
  } else if (auto saved = store_.save(run.plan, std::move(set))) {
    // The completed capture is set before the phase, both under the state lock, so a reader never
    // sees a completed session without it.
    state.completed =
        std::make_shared<const CompletedCapture>(CompletedCapture{std::move(*saved), state.run});
    state.phase = CaptureSessionPhase::Completed;
    return;
  } else {
    failure = saved.error().message();
  }
  // A store error without readable text gets a general one, so a failed session does not carry a
  // blank reason.
  if (trim_unicode_whitespace(failure).empty()) failure = "capture persistence failed";
  state.failure = std::move(failure);
  state.phase = CaptureSessionPhase::Failed;
}

template <class Change>
std::expected<void, CaptureSessionError> CaptureSession::operate(Change&& change) {
  const auto operation = lock_operation();
  CaptureSessionSnapshot snapshot;
  {
    auto state = lock_state();
    if (auto changed = change(*state); !changed) return changed;
    snapshot = CaptureSessionSnapshot::build(session_id_, *state);
  }
  commit(snapshot);
  return {};
}

// Keeps the request id while the stage collects, so its progress values stay under one request.
std::expected<void, CaptureSessionError> CaptureSession::confirm(std::string_view request_id) {
  return operate([&](CaptureSessionData& state) -> std::expected<void, CaptureSessionError> {
    if (auto checked = check_capture_request(state, request_id); !checked) return checked;
    if (!state.current) return refuse(ErrorKind::InvalidControl, "capture session has no current stage");
    state.stages[*state.current].state = CaptureStageState::Collecting;
    state.phase = CaptureSessionPhase::Collecting;
    return {};
  });
}

std::expected<void, CaptureSessionError> CaptureSession::skip(std::string_view request_id) {
  return operate([&](CaptureSessionData& state) -> std::expected<void, CaptureSessionError> {
    if (auto checked = check_capture_request(state, request_id); !checked) return checked;
    if (!state.current) return refuse(ErrorKind::InvalidControl, "capture session has no current stage");
    const CaptureStagePlan& plan = state.run->plan.stages[*state.current];
    if (!plan.optional)
      return refuse(ErrorKind::RequiredStage,
                    "capture stage " + bounded_escaped(plan.stage_id) + " is required");
    // Must be set before the advance: it opens only pending stages, and when this was the last one
    // the set is saved at once.
    state.stages[*state.current].state = CaptureStageState::Skipped;
    advance(state);
    return {};
  });
}

// Reopens a finished stage and discards its samples. If s1 is completed and s2 is collecting, a
// retry of s1 puts s2 back to pending without its frames; when s1 is full again, advance comes
// back to s2.
std::expected<void, CaptureSessionError> CaptureSession::retry(std::string_view stage_id) {
  return operate([&](CaptureSessionData& state) -> std::expected<void, CaptureSessionError> {
    if (is_terminal(state.phase)) {
      return refuse(ErrorKind::InvalidControl, "completed, failed or cancelled capture session cannot retry");
    }
    const auto& plan_stages = state.run->plan.stages;
    const auto found = std::ranges::find(plan_stages, stage_id, &CaptureStagePlan::stage_id);
    if (found == plan_stages.end()) {
      return refuse(ErrorKind::UnknownStage, "capture plan has no stage " + bounded_escaped(stage_id));
    }
    const auto index = static_cast<std::size_t>(found - plan_stages.begin());
    // An open or pending stage is refused, so the stage to reopen can never be the one that is put
    // back below.
    if (!is_finished(state.stages[index].state)) {
      return refuse(ErrorKind::InvalidControl,
                    "capture stage " + bounded_escaped(stage_id) + " is not available to retry");
    }
    if (state.current && is_open(state.stages[*state.current].state))
      back_to_pending(state.stages[*state.current]);
    state.stages[index] = CaptureSessionStage{
        {}, fresh_request_id(), CaptureStageOrigin::NewCapture, CaptureStageState::AwaitingConfirmation};
    state.current = index;
    state.phase = CaptureSessionPhase::AwaitingConfirmation;
    return {};
  });
}

std::expected<void, CaptureSessionError> CaptureSession::cancel() {
  return operate([&](CaptureSessionData& state) -> std::expected<void, CaptureSessionError> {
    if (is_terminal(state.phase))
      return refuse(ErrorKind::InvalidControl, "capture session is already terminal");
    state.phase = CaptureSessionPhase::Cancelled;
    // The open stage is put back while current still names it; after the reset its index would be
    // lost. Finished stages keep their state, but nothing is saved.
    if (state.current) back_to_pending(state.stages[*state.current]);
    state.current.reset();
    return {};
  });
}

void CaptureSession::terminate() {
  (void)operate([&](CaptureSessionData& state) -> std::expected<void, CaptureSessionError> {
    // Unlike in cancel, a session that has already ended is no error here; the state stays as it
    // is and the commit tells only what is still new.
    if (is_terminal(state.phase)) return {};
    state.phase = CaptureSessionPhase::Cancelled;
    if (state.current) back_to_pending(state.stages[*state.current]);
    state.current.reset();
    return {};
  });
  if (guard_) {
    // Comes after operate has returned, because the commit within it takes this same lock and
    // checks the guard before it tells the cancelled state.
    const auto held = guard_->lock();
    guard_->retire();
  }
}

// Publishes the present state without changing it, as is needed after a start, whose first advance
// publishes nothing. A second call with no change between gives false.
bool CaptureSession::publish_progress() {
  const auto operation = lock_operation();
  CaptureSessionSnapshot snapshot;
  {
    auto state = lock_state();
    snapshot = CaptureSessionSnapshot::build(session_id_, *state);
  }
  return commit(snapshot);
}

// Takes the state lock alone and does not wait for a publication in progress, so it may already
// show a change whose value has not reached the sink.
CaptureSessionSnapshot CaptureSession::snapshot() {
  auto state = lock_state();
  return CaptureSessionSnapshot::build(session_id_, *state);
}

// Null until the set has been saved. The capture is shared and const, so the caller may keep it
// after the session is gone.
std::shared_ptr<const CompletedCapture> CaptureSession::completed_capture() {
  auto state = lock_state();
  return state->completed;
}

}  // namespace movra::algorithms
