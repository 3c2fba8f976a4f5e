// The automatic calibration thread: turns pending routes into batches and
// walks each batch through direct activation, activation from records,
// capture and calibration, watching the sessions until they end.

#include <algorithm>
#include <chrono>
#include <utility>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/runner.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/console.hpp"

namespace movra::algorithms {

namespace {

// Until running ends or change_count moves past `seen`; then the lock is
// released.
void wait_for_change_since(AutomaticCalibrationOrchestrator& o, AutomaticStateGuard& state,
                           std::uint64_t seen) {
  // The condition is tested before sleeping, so a change that came in after `seen` was read is not
  // lost: with `seen` at 7 and the count already at 8, this returns at once.
  o.changed().wait(state, [&] { return !state->running || state->change_count != seen; });
  state.unlock();
}

// Takes the current count as its baseline, so the caller must hold the lock. Anything it has
// already read from the state is then covered: a later change moves the count and ends the wait.
void wait_for_change(AutomaticCalibrationOrchestrator& o, AutomaticStateGuard& state) {
  wait_for_change_since(o, state, state->change_count);
}

// A phase of a generation the source no longer serves never comes back to
// Idle by itself once every entry carries the newer generation: its session
// is ended here and the phase returns to Idle. True when it did.
bool finish_outdated_phase(AutomaticCalibrationOrchestrator& o, AutomaticStateGuard& state) {
  // A phase without a generation, or with the one the cell holds, is left to its handler. The lock
  // stays held on that path, and the handlers rely on it.
  const auto generation = phase_generation(state->phase);
  if (!generation || *generation == o.generation_cell()->load(std::memory_order_acquire)) {
    return false;
  }
  // The old phase is moved out and Idle put in its place under the lock, so other threads already
  // see Idle while the session is being ended below without the lock.
  AutomaticCalibrationPhase outdated = std::exchange(state->phase, automatic_phase::Idle{});
  o.signal_change(state);
  state.unlock();
  // Only these two phases hold a session that is ended here; any other outdated phase is just
  // dropped.
  if (auto* capturing = std::get_if<automatic_phase::Capturing>(&outdated)) {
    capturing->session->terminate();
  } else if (auto* calibrating = std::get_if<automatic_phase::Calibrating>(&outdated)) {
    // The session is marked cancelled first and its pending jobs are cancelled after that. The
    // result is ignored because the phase has already let go of this session.
    calibrating->session->set_cancelled();
    (void)calibrating->session->cancel_pending_jobs(CalibrationCancelMode::Forced, false);
  }
  return true;
}

// Starts one batch for the generation of the first pending entry. In each of the three starts the
// new phase is stored and signalled under the lock before any start step runs, so that step finds
// its own phase in place.
void handle_idle(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, AutomaticStateGuard& state) {
  auto pending = std::ranges::find_if(state->entries, [](const AutomaticRouteEntry& e) { return e.pending; });
  // An entry still armed for a generation the cell no longer holds waits:
  // a generation change is between writing the cell and re-arming entries.
  if (pending == state->entries.end() || !pending->generation ||
      *pending->generation != o->generation_cell()->load(std::memory_order_acquire)) {
    wait_for_change(*o, state);
    return;
  }
  // Copied out of the entry because `prepare` is handed the state, and the value is still needed
  // after the lock is released.
  const std::uint64_t generation = *pending->generation;
  AutomaticBatchPreparation prepared = o->context().steps->prepare(*o, state, generation);
  // The entry is still pending, so returning without a wait would bring the loop straight back
  // here and spin.
  if (std::holds_alternative<NoAutomaticBatch>(prepared)) {
    wait_for_change(*o, state);
    return;
  }
  if (auto* refused = std::get_if<RefusedAutomaticBatch>(&prepared)) {
    state.unlock();
    o->fail_routes(refused->routes, generation, refused->text);
    return;
  }
  AutomaticCalibrationBatch batch = std::get<AutomaticCalibrationBatch>(std::move(prepared));
  // The order of the tests is the order of the stages. A batch with two activation routes and one
  // record route starts as Activating at position 0, and the record route travels along inside the
  // batch for later.
  if (!batch.activation_routes.empty()) {
    // Braced initializers run from left to right, so `route` is read from the batch before the
    // last one moves the batch away. Putting `batch` first would read a moved-from vector.
    state->phase = automatic_phase::Activating{.route = batch.activation_routes.front(),
                                               .generation = generation,
                                               .position = 0,
                                               .batch = std::move(batch)};
    o->signal_change(state);
    state.unlock();
  } else if (!batch.record_routes.empty()) {
    // The batch is copied into the phase and then moved into the start step, because both need it
    // once the lock is gone.
    state->phase =
        automatic_phase::CalibrationStarting{.from_capture = false, .generation = generation, .batch = batch};
    o->signal_change(state);
    state.unlock();
    o->context().steps->start_activation_from_records(o, std::move(batch), generation);
  } else {
    // With nothing to activate directly or from records, capture is what remains.
    state->phase = automatic_phase::CaptureStarting{.generation = generation, .batch = batch};
    o->signal_change(state);
    state.unlock();
    o->context().steps->start_capture(o, std::move(batch), generation);
  }
}

// Handles a single route per call: build its chain without the lock, commit it, then let
// `advance_activation` move the batch on from `position`. A failed route is reported and passed
// over, so it does not hold up the routes behind it.
void handle_activating(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, AutomaticStateGuard& state,
                       const automatic_phase::Activating& phase) {
  const AutomaticCalibrationBatch batch = phase.batch;
  const std::size_t route = phase.route;
  const std::uint64_t generation = phase.generation;
  const std::size_t position = phase.position;
  // Checked before the entry is read, since the index comes from a stored phase and operator[]
  // does not check it.
  if (route >= state->entries.size()) {
    throw InvariantFailure("automatic activation route index must name a route entry");
  }
  // A copy lets the chain be built without the lock. The entry may change meanwhile, which is why
  // the commit is given the generation, run and position this work was started for.
  std::optional<RouteLifecycle> lifecycle = state->entries[route].lifecycle;
  state.unlock();
  const auto advance = [&] {
    AutomaticCalibrationRunner::advance_activation(o, batch, generation, position);
  };
  if (!lifecycle) {
    o->fail_route(route, generation, "automatic route lost its calibration lifecycle");
    advance();
    return;
  }
  auto chain = lifecycle->create_retargeting_chain();
  if (!chain) {
    o->fail_route(route, generation, chain.error());
    advance();
    return;
  }
  // A chain can be created without an error and still hold something other than finished stages;
  // that too fails the route.
  auto* stages = std::get_if<RetargetingStages>(&*chain);
  if (stages == nullptr) {
    o->fail_route(route, generation, "automatic route is not ready to activate");
    advance();
    return;
  }
  switch (o->commit_direct_activation(route, std::move(*lifecycle), std::move(*stages), generation, batch.run,
                                      position)) {
    case RouteCommitOutcome::Activated:
      advance();
      return;
    case RouteCommitOutcome::Refused:
      o->fail_route(route, generation, "automatic activation became stale");
      advance();
      return;
    // Neither fails the route nor advances: the loop reads the state again and goes on from
    // whatever phase it finds there.
    case RouteCommitOutcome::Stale:
      return;
  }
}

// Publishes progress and reads the session without the lock, then locks again and acts only if the
// phase still names the same capture.
void handle_capturing(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, AutomaticStateGuard& state,
                      const automatic_phase::Capturing& phase) {
  const AutomaticCalibrationBatch batch = phase.batch;
  const std::uint64_t generation = phase.generation;
  const std::shared_ptr<CaptureSession> session = phase.session;
  // A change made while the lock is let go below (a new generation, a frame)
  // is still one to wake for: the wait counts from here, not from its start.
  const std::uint64_t seen = state->change_count;
  state.unlock();
  // True ends this turn, and the loop comes back with a fresh look at the state before anything
  // else is decided.
  if (session->publish_progress()) {
    return;
  }
  const CaptureSessionSnapshot snapshot = session->snapshot();
  state = o->lock_state();
  // The snapshot was taken without the lock, so it may describe a capture that has been replaced.
  // Generation alone is not enough: if run 5 gave way to run 6 within the same generation, the run
  // check discards the old result.
  const auto* current = std::get_if<automatic_phase::Capturing>(&state->phase);
  if (current == nullptr || current->generation != generation || current->batch.run != batch.run ||
      current->session->session_id() != session->session_id()) {
    state.unlock();
    return;
  }
  switch (snapshot.state) {
    // If `seen` was 12 and a frame raised the count to 13 during publishing, this returns at once
    // and the next turn publishes again.
    case CaptureSessionState::Running:
      wait_for_change_since(*o, state, seen);
      return;
    case CaptureSessionState::Completed: {
      // The result is checked even though the state says Completed; an empty one is reported as a
      // failed capture and never reaches calibration.
      auto completed = session->completed_capture();
      state.unlock();
      if (completed) {
        o->context().steps->start_calibration(o, batch, generation, std::move(completed));
      } else {
        o->fail_capture_if_current(batch, generation, "automatic capture did not produce CompletedCapture");
      }
      return;
    }
    case CaptureSessionState::Failed: {
      state.unlock();
      const std::string text =
          snapshot.failure ? snapshot.failure->message : std::string("capture session failed");
      o->fail_capture_if_current(batch, generation, text);
      return;
    }
    case CaptureSessionState::Cancelled: {
      // Clearing `pending` before going Idle matters: `handle_idle` would otherwise pick these
      // routes again and restart the capture that was just cancelled.
      for (std::size_t route : batch.routes) {
        state->entries.at(route).pending = false;
      }
      // `ended` lives until after the unlock, so what the old phase held is not destroyed under
      // the lock.
      AutomaticCalibrationPhase ended = std::exchange(state->phase, automatic_phase::Idle{});
      o->signal_change(state);
      state.unlock();
      return;
    }
  }
}

// Polls a running session; once it has ended, charges each failed job to its route and then
// finishes the batch. The finishing call is made for completed, cancelled and failed sessions
// alike.
void handle_calibrating(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o,
                        AutomaticStateGuard& state, const automatic_phase::Calibrating& phase) {
  const AutomaticCalibrationBatch batch = phase.batch;
  const std::uint64_t generation = phase.generation;
  const bool from_capture = phase.from_capture;
  const CalibrationSessionSnapshot snapshot = phase.session->snapshot();
  std::vector<FailedJobSummary> failed;
  switch (snapshot.state) {
    case CalibrationSessionState::Running:
      // The session's own thread does not notify the orchestrator: poll.
      (void)o->changed().wait_for(state, std::chrono::nanoseconds(2'000'000));
      // The wait ends on a signal or after 2 ms, and its result does not matter, because the next
      // turn reads the phase and the session again.
      state.unlock();
      return;
    // Here `failed` stays empty, so no route is failed before the finishing call.
    case CalibrationSessionState::Completed:
    case CalibrationSessionState::Cancelled:
      state.unlock();
      break;
    case CalibrationSessionState::Failed:
      failed = failed_calibration_jobs(snapshot.job_progress);
      state.unlock();
      break;
  }
  // Only routes this session worked on may be blamed: the capture routes, or for stored records
  // the route index that is the first half of each pair.
  std::vector<std::size_t> candidates = batch.capture_routes;
  if (!from_capture) {
    candidates.clear();
    for (const auto& stored : batch.record_routes) {
      candidates.push_back(stored.first);
    }
  }
  // Jobs name a target while routes are indexes, so the first candidate with an equal target takes
  // the failure. A job that matches no candidate is skipped.
  for (FailedJobSummary& job : failed) {
    std::optional<std::size_t> match;
    for (std::size_t route : candidates) {
      // The guard is a temporary that is gone once the condition is evaluated, so the lock is not
      // held when `fail_route` is called below.
      if (o->lock_state()->entries.at(route).target == job.target) {
        match = route;
        break;
      }
    }
    if (match) {
      o->fail_route(*match, generation, std::move(job.message));
    }
  }
  if (from_capture) {
    o->finish_calibration(batch, generation);
  } else {
    AutomaticCalibrationRunner::finish_record_activation(o, batch, generation);
  }
}

}  // namespace

// Body of the thread. The strong pointer is held for the whole run, so dropping outside references
// does not end the loop; it returns when `running` is false. If the orchestrator is gone before
// the first line runs, the thread just ends.
void run_automatic_calibration(std::weak_ptr<AutomaticCalibrationOrchestrator> orchestrator) {
  const std::shared_ptr<AutomaticCalibrationOrchestrator> o = orchestrator.lock();
  if (!o) {
    return;
  }
  for (;;) {
    auto state = o->lock_state();
    if (!state->running) {
      return;
    }
    // Comes before the dispatch so that a phase of an old generation is cleared first; the lock is
    // already released when it returns true.
    if (finish_outdated_phase(*o, state)) {
      continue;
    }
    // Each handler works on copies and ends with the lock released.
    const AutomaticCalibrationPhase phase = state->phase;
    // Visiting the copy keeps `p` valid while a handler replaces `state->phase`.
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, automatic_phase::Idle>) {
            handle_idle(o, state);
          } else if constexpr (std::is_same_v<P, automatic_phase::Activating>) {
            handle_activating(o, state, p);
          } else if constexpr (std::is_same_v<P, automatic_phase::Capturing>) {
            handle_capturing(o, state, p);
          } else if constexpr (std::is_same_v<P, automatic_phase::Calibrating>) {
            handle_calibrating(o, state, p);
          } else {
            wait_for_change(*o, state);  // the start operation moves the phase on
          }
        },
        phase);
  }
}

std::expected<std::shared_ptr<AutomaticCalibrationOrchestrator>, std::string>
AutomaticCalibrationOrchestrator::create(std::string source, AutomaticCalibrationContext context,
                                         std::vector<AutomaticRouteSpec> routes) {
  auto orchestrator = create_unstarted(std::move(source), std::move(context), std::move(routes));
  // The thread's closure holds only a weak pointer, so a thread that has not yet begun does not
  // keep the orchestrator alive.
  std::weak_ptr<AutomaticCalibrationOrchestrator> weak = orchestrator;
  // Captures copies of the source and diagnostics and not the orchestrator, so it can still report
  // after that object is gone.
  auto report = [source = orchestrator->source(),
                 diagnostics = orchestrator->context().diagnostics](std::string_view what) {
    const std::string message =
        "automatic calibration thread of " + bounded_escaped(source) + " stopped: " + std::string(what);
    if (diagnostics) {
      DiagnosticEvent event;
      event.level = DiagnosticLevel::Error;
      event.code = "automatic_calibration_thread_failed";
      event.message = message;
      event.source = source;
      diagnostics->emit(std::move(event));
    } else {
      (void)platform::standard_error_console()->write("[movra-sdk] " + message + "\n", {});
    }
  };
  auto thread = platform::spawn_thread(
      {}, [weak] { run_automatic_calibration(weak); }, std::move(report));
  if (!thread) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  *orchestrator->thread_.lock(kAutomaticThreadLockPoisoned) = std::move(*thread);
  return orchestrator;
}

// All or nothing: if the third of three groups fails, the first two are shut down and only the
// error is returned. Each orchestrator gets its own copy of the context.
std::expected<std::vector<std::shared_ptr<AutomaticCalibrationOrchestrator>>, std::string>
create_automatic_calibration_orchestrators(std::vector<AutomaticSourceRoutes> groups,
                                           const AutomaticCalibrationContext& context) {
  std::vector<std::shared_ptr<AutomaticCalibrationOrchestrator>> orchestrators;
  for (AutomaticSourceRoutes& group : groups) {
    auto created =
        AutomaticCalibrationOrchestrator::create(std::move(group.source), context, std::move(group.routes));
    if (!created) {
      // No thread is left behind: the started ones end and are joined.
      for (const auto& started : orchestrators) {
        started->shutdown();
      }
      return std::unexpected(std::move(created.error()));
    }
    orchestrators.push_back(std::move(*created));
  }
  return orchestrators;
}

}  // namespace movra::algorithms
