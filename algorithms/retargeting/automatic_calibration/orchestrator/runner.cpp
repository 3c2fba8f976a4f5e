/*
 * Advances the phase kept in the orchestrator's locked state and starts the step that belongs to
 * the new phase. The advance and finish functions compare the live phase with the run and
 * generation they were given, swap in the next phase under the lock and call the next step after
 * releasing it. complete_job runs from the session callback: it finds the route under the lock,
 * then applies the record and builds the chain without it, so the orchestrator's prepare and
 * commit calls can still refuse stale work. Session starts hold the owner cell for as long as the
 * start takes.
 */
#include "algorithms/retargeting/automatic_calibration/orchestrator/runner.hpp"

#include <algorithm>
#include <utility>

namespace movra::algorithms {

// Does not check the phase itself: both callers here have already matched it against their run and
// generation under the same lock. An entry armed for another generation keeps its pending flag, so
// ending an old batch does not disturb a route that was armed again since.
void AutomaticCalibrationRunner::end_batch(AutomaticCalibrationOrchestrator& orchestrator,
                                           AutomaticStateGuard& state, const AutomaticCalibrationBatch& batch,
                                           std::uint64_t generation, AutomaticCalibrationPhase& dropped) {
  for (std::size_t route : batch.routes) {
    AutomaticRouteEntry& entry = state->entries.at(route);
    if (entry.armed_for(generation)) {
      entry.pending = false;
    }
  }
  dropped = std::exchange(state->phase, automatic_phase::Idle{});
  orchestrator.signal_change(state);
}

// With activation_routes {4, 7}, a call for position 0 sets Activating on route 7 at position 1,
// and the call for position 1 then falls through to the records, the capture or the end. A
// repeated call for position 0 no longer matches the phase and returns.
void AutomaticCalibrationRunner::advance_activation(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
    const AutomaticCalibrationBatch& batch, std::uint64_t generation, std::size_t position) {
  enum class Next : std::uint8_t { Nothing, Records, Capture };
  Next next = Next::Nothing;
  // Declared outside the locked block so that the old phase is destroyed after the guard. Moving
  // it inside would run the destructors of whatever the phase holds under the state lock.
  AutomaticCalibrationPhase dropped;
  {
    auto state = orchestrator->lock_state();
    // Points into the phase, so it must not be read after one of the exchanges below.
    const auto* activating = std::get_if<automatic_phase::Activating>(&state->phase);
    if (activating == nullptr || activating->generation != generation || activating->batch.run != batch.run ||
        activating->position != position || position >= batch.activation_routes.size() ||
        batch.activation_routes[position] != activating->route) {
      return;
    }
    // Next stays Nothing here: a following direct route gets its phase and a change signal, but no
    // step is called for it.
    if (position + 1 < batch.activation_routes.size()) {
      dropped = std::exchange(state->phase,
                              automatic_phase::Activating{.route = batch.activation_routes[position + 1],
                                                          .generation = generation,
                                                          .position = position + 1,
                                                          .batch = batch});
      orchestrator->signal_change(state);
    } else if (!batch.record_routes.empty()) {
      // from_capture = false is what lets finish_record_activation recognise this calibration as
      // its own later.
      dropped =
          std::exchange(state->phase, automatic_phase::CalibrationStarting{
                                          .from_capture = false, .generation = generation, .batch = batch});
      orchestrator->signal_change(state);
      next = Next::Records;
    } else if (!batch.capture_routes.empty()) {
      dropped = std::exchange(state->phase,
                              automatic_phase::CaptureStarting{.generation = generation, .batch = batch});
      orchestrator->signal_change(state);
      next = Next::Capture;
    } else {
      end_batch(*orchestrator, state, batch, generation, dropped);
    }
  }
  // The guard is gone by now, so a step may call back into functions that take the state lock,
  // such as finish_record_activation.
  if (next == Next::Records) {
    orchestrator->context().steps->start_activation_from_records(orchestrator, batch, generation);
  } else if (next == Next::Capture) {
    orchestrator->context().steps->start_capture(orchestrator, batch, generation);
  }
}

// Accepts two phases: CalibrationStarting, when the session did not get going, and Calibrating,
// when it ran and ended.
void AutomaticCalibrationRunner::finish_record_activation(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
    const AutomaticCalibrationBatch& batch, std::uint64_t generation) {
  bool capture = false;
  // Only record_routes is emptied, so the capture phase does not carry the handled records on. The
  // routes list stays whole, and end_batch uses it to clear the pending flags.
  AutomaticCalibrationBatch remaining = batch;
  remaining.record_routes.clear();
  AutomaticCalibrationPhase dropped;
  {
    auto state = orchestrator->lock_state();
    bool owned = false;
    if (const auto* starting = std::get_if<automatic_phase::CalibrationStarting>(&state->phase)) {
      owned =
          !starting->from_capture && starting->generation == generation && starting->batch.run == batch.run;
    } else if (const auto* calibrating = std::get_if<automatic_phase::Calibrating>(&state->phase)) {
      // A calibration that came from a capture can share this run and generation, so from_capture
      // has to be tested too; without it, this call could end the wrong session's phase.
      owned = !calibrating->from_capture && calibrating->generation == generation &&
              calibrating->batch.run == batch.run;
    }
    if (!owned) {
      return;
    }
    if (!remaining.capture_routes.empty()) {
      dropped = std::exchange(state->phase,
                              automatic_phase::CaptureStarting{.generation = generation, .batch = remaining});
      orchestrator->signal_change(state);
      capture = true;
    } else {
      end_batch(*orchestrator, state, remaining, generation, dropped);
    }
  }
  if (capture) {
    // The phase received its own copy of the batch above, so moving this one leaves the stored
    // phase intact.
    orchestrator->context().steps->start_capture(orchestrator, std::move(remaining), generation);
  }
}

// Works in the order find route, apply or compare record, prepare, build chain, commit. Each
// failure returns its text at once, and the later steps are not reached.
std::expected<void, std::string> AutomaticCalibrationRunner::complete_job(
    AutomaticCalibrationOrchestrator& orchestrator, const TargetId& target, std::uint64_t generation,
    CalibrationRecord record) {
  const auto stale_generation = [] {
    return std::unexpected(std::string("automatic calibration source generation became stale"));
  };
  // An early exit before the state lock is taken. The generation can still change afterwards, so
  // the phase and the route entry are checked against it again below.
  if (orchestrator.current_generation() != generation) {
    return stale_generation();
  }
  std::size_t route = 0;
  std::optional<RouteLifecycle> lifecycle;
  {
    auto state = orchestrator.lock_state();
    // Points into the live phase and is valid only under the lock, which is why the route index
    // and lifecycle are copied to variables outside this block.
    const AutomaticCalibrationBatch* batch = nullptr;
    // A job may report while the phase is still CalibrationStarting, so both phases count. The
    // match is by generation, since the caller passes no run.
    if (const auto* starting = std::get_if<automatic_phase::CalibrationStarting>(&state->phase);
        starting != nullptr && starting->generation == generation) {
      batch = &starting->batch;
    } else if (const auto* calibrating = std::get_if<automatic_phase::Calibrating>(&state->phase);
               calibrating != nullptr && calibrating->generation == generation) {
      batch = &calibrating->batch;
    }
    if (batch == nullptr) {
      return std::unexpected(std::string("automatic calibration session became stale"));
    }
    const auto targets = [&](std::size_t index) { return state->entries.at(index).target == target; };
    std::optional<std::size_t> found;
    // Capture routes are searched first, so a target in both lists resolves to its capture route.
    // With capture_routes {2} and a record for route 5, the target of entry 5 gives found = 5.
    if (auto it = std::ranges::find_if(batch->capture_routes, targets); it != batch->capture_routes.end()) {
      found = *it;
    } else if (auto stored = std::ranges::find_if(batch->record_routes,
                                                  [&](const auto& pair) { return targets(pair.first); });
               stored != batch->record_routes.end()) {
      found = stored->first;
    }
    if (!found) {
      return std::unexpected(std::string("calibration target is outside the source batch"));
    }
    route = *found;
    const AutomaticRouteEntry& entry = state->entries.at(route);
    if (!entry.armed_for(generation)) {
      return stale_generation();
    }
    if (!entry.lifecycle) {
      return std::unexpected(std::string("automatic route lost its calibration lifecycle"));
    }
    // Copied so that the record and chain work below does not hold the state lock. This copy is
    // what prepare_calibrated_activation receives.
    lifecycle = entry.lifecycle;
  }
  // A pending stage still needs the record. With none pending there is nothing to apply, and the
  // record must be one the lifecycle already holds.
  const bool pending_stage =
      std::ranges::any_of(lifecycle->stages(), [](const RouteStage& stage) { return stage.pending(); });
  if (pending_stage) {
    if (auto applied = lifecycle->apply_record(std::move(record)); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  } else if (!lifecycle->holds_record(record)) {
    return std::unexpected(std::string("activation from records record does not match its automatic route"));
  }
  if (!orchestrator.prepare_calibrated_activation(route, *lifecycle, generation)) {
    return std::unexpected(std::string("automatic calibration persistence became stale"));
  }
  auto chain = lifecycle->create_retargeting_chain();
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  // The chain is a variant, and creating it can succeed without yielding RetargetingStages; such a
  // route cannot be committed.
  auto* stages = std::get_if<RetargetingStages>(&*chain);
  if (stages == nullptr) {
    return std::unexpected(std::string("calibrated route is not ready to activate"));
  }
  // Every outcome other than Activated is reported as stale, whatever its cause.
  if (orchestrator.commit_calibrated_activation(route, std::move(*stages), generation) !=
      RouteCommitOutcome::Activated) {
    return std::unexpected(std::string("automatic calibration activation became stale"));
  }
  return {};
}

std::expected<void, std::string> automatic_activation_callback(
    const std::weak_ptr<AutomaticCalibrationOrchestrator>& orchestrator, std::uint64_t generation,
    const TargetId& target, CalibrationRecord record) {
  // The locked pointer keeps the orchestrator alive until complete_job returns.
  auto held = orchestrator.lock();
  if (!held) {
    return std::unexpected(std::string("automatic calibration orchestrator stopped"));
  }
  return AutomaticCalibrationRunner::complete_job(*held, target, generation, std::move(record));
}

CalibrationActivationCallback make_automatic_activation_callback(
    std::weak_ptr<AutomaticCalibrationOrchestrator> orchestrator, std::uint64_t generation) {
  // The generation is fixed when the callback is made, so a late job from an older session still
  // presents its old number and complete_job refuses it.
  return [orchestrator = std::move(orchestrator), generation](const CalibrationJob& job,
                                                              CalibrationRecord record) {
    return automatic_activation_callback(orchestrator, generation, job.target, std::move(record));
  };
}

namespace {

// With the cell at Host, a request for Automatic returns OwnerConflict{Host} and start is not
// called. With the cell Unclaimed, a failed start leaves it Unclaimed, so either owner may try
// next. An owner that already holds the cell can start again.
template <class Session, class Error, class Start>
AutomaticSessionStart<Session, Error> start_as_owner(platform::Mutex<OrchestrationOwner>& cell,
                                                     OrchestrationOwner requested, Start&& start) {
  // The cell is one byte, whole at every moment: a start that failed while
  // holding it (the host's or ours) must not stop every later start.
  auto owner = cell.lock_ignoring_poison();
  if (*owner != OrchestrationOwner::Unclaimed && *owner != requested) {
    return std::unexpected(OwnerConflict{*owner});
  }
  // Runs with the cell locked, so two owners cannot both see Unclaimed and start. The callable
  // must not lock the same cell.
  auto session = start();
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  if (*owner == OrchestrationOwner::Unclaimed) {
    *owner = requested;
  }
  return std::move(*session);
}

}  // namespace

// The lambda moves out of start by reference, which works because start_as_owner calls it at most
// once and before returning. The coordinator must not be null.
AutomaticSessionStart<CaptureSession, CaptureSessionError> start_automatic_capture_session(
    platform::Mutex<OrchestrationOwner>& owner, OrchestrationOwner requested, AutomaticCaptureStart start) {
  return start_as_owner<CaptureSession, CaptureSessionError>(owner, requested, [&] {
    return start.coordinator->start(std::move(start.run), std::move(start.options));
  });
}

AutomaticSessionStart<CalibrationSession, CalibrationStartError> start_automatic_activation_session(
    platform::Mutex<OrchestrationOwner>& owner, OrchestrationOwner requested, CalibrationSessionStart start) {
  return start_as_owner<CalibrationSession, CalibrationStartError>(
      owner, requested, [&] { return start_calibration_session(std::move(start)); });
}

// For one finished job, one failed with a Persistence code and one failed without details, the
// result has two entries: kind 2 with the job's own message, then kind 1 with the fixed text.
std::vector<FailedJobSummary> failed_calibration_jobs(const std::vector<CalibrationJobProgress>& jobs) {
  std::vector<FailedJobSummary> failed;
  for (const CalibrationJobProgress& job : jobs) {
    if (job.state != CalibrationJobState::Failed) {
      continue;
    }
    if (!job.failure) {
      failed.push_back({job.target, 1, "calibration failed"});
      continue;
    }
    // Failure codes other than Persistence and Activation stay at kind 1.
    std::uint8_t kind = 1;
    if (job.failure->code == CalibrationJobFailureCode::Persistence) {
      kind = 2;
    } else if (job.failure->code == CalibrationJobFailureCode::Activation) {
      kind = 3;
    }
    failed.push_back({job.target, kind, job.failure->message});
  }
  return failed;
}

// An index outside the entries makes at() throw instead of yielding a shorter list, so results
// line up with the input by position.
std::vector<TargetId> route_entry_targets(const AutomaticCalibrationState& state,
                                          const std::vector<std::size_t>& routes) {
  std::vector<TargetId> targets;
  targets.reserve(routes.size());
  for (std::size_t route : routes) {
    targets.push_back(state.entries.at(route).target);
  }
  return targets;
}

std::vector<TargetId> route_entry_targets(
    const AutomaticCalibrationState& state,
    const std::vector<std::pair<std::size_t, CalibrationRecord>>& records) {
  std::vector<TargetId> targets;
  targets.reserve(records.size());
  for (const auto& record : records) {
    targets.push_back(state.entries.at(record.first).target);
  }
  return targets;
}

// Must not be called while holding the state lock, because it takes it itself.
std::vector<TargetId> route_entry_targets_locked(AutomaticCalibrationOrchestrator& orchestrator,
                                                 const std::vector<std::size_t>& routes) {
  std::vector<TargetId> targets;
  targets.reserve(routes.size());
  for (std::size_t route : routes) {
    // The temporary guard lives until the end of this statement, so the target is copied under the
    // lock. The lock is free between entries, and the list is not one snapshot of the state.
    targets.push_back(orchestrator.lock_state()->entries.at(route).target);
  }
  return targets;
}

std::vector<TargetId> route_entry_targets_locked(
    AutomaticCalibrationOrchestrator& orchestrator,
    const std::vector<std::pair<std::size_t, CalibrationRecord>>& records) {
  std::vector<TargetId> targets;
  targets.reserve(records.size());
  for (const auto& record : records) {
    // Same locking per entry as the overload above; the record in the pair is not used.
    targets.push_back(orchestrator.lock_state()->entries.at(record.first).target);
  }
  return targets;
}

}  // namespace movra::algorithms
