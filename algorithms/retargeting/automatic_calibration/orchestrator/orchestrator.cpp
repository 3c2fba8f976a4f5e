/*
 * Keeps the automatic calibration state of one source and lets work for a superseded generation
 * fall away instead of taking effect. Generation changes, stops, shutdown and route enabling enter
 * the lifecycle gate, rewrite the route entries or the phase under the state lock, and signal
 * waiters. Route commits go through one shared frame that takes the route's commit gate before the
 * state lock, then check phase and generation again before touching the worker. Sessions are
 * copied out as shared pointers under the lock and used after its release, so slow session calls
 * never block the state.
 */
#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"

#include <algorithm>
#include <type_traits>

#include "platform/invariant.hpp"

namespace movra::algorithms {

std::optional<std::uint64_t> phase_generation(const AutomaticCalibrationPhase& phase) noexcept {
  return std::visit(
      [](const auto& p) -> std::optional<std::uint64_t> {
        // Idle has no generation member, so the choice must be made at compile time; a plain if
        // would not compile for that alternative.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, automatic_phase::Idle>) {
          return std::nullopt;
        } else {
          return p.generation;
        }
      },
      phase);
}

const AutomaticCalibrationBatch* phase_batch(const AutomaticCalibrationPhase& phase) noexcept {
  return std::visit(
      [](const auto& p) -> const AutomaticCalibrationBatch* {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, automatic_phase::Idle>) {
          return nullptr;
        } else {
          // The pointer leads into the phase itself. It holds only until the phase is next
          // assigned, so it must be used under the same state lock that guards the phase.
          return &p.batch;
        }
      },
      phase);
}

std::vector<std::string> capture_payload_digests(const RouteLifecycle& lifecycle) {
  std::vector<std::string> digests;
  for (const RouteStage& stage : lifecycle.stages()) {
    // Stages without an applied calibration or without a digest are skipped, so the result can be
    // shorter than the stage list: three stages of which only the first and third have a digest
    // give two entries.
    if (stage.applied && stage.applied->record.capture_payload_sha256) {
      digests.push_back(*stage.applied->record.capture_payload_sha256);
    }
  }
  return digests;
}

// Turns the route specs into entries in the same order, which makes a spec's position its route
// index from then on. Every entry starts without a generation and not pending, so nothing is due
// until on_new_generation or enable_route arms it.
AutomaticCalibrationOrchestrator::AutomaticCalibrationOrchestrator(std::string source,
                                                                   AutomaticCalibrationContext context,
                                                                   std::vector<AutomaticRouteSpec> routes)
    : source_(std::move(source)),
      context_(std::move(context)),
      generation_cell_(std::make_shared<SourceGenerationCell>(0)),
      generation_commit_lock_(std::make_shared<platform::PoisonMutex>()),
      gate_busy_(false) {
  auto state = state_.lock(kAutomaticCalibrationLockPoisoned);
  state->entries.reserve(routes.size());
  for (AutomaticRouteSpec& entry : routes) {
    state->entries.push_back(AutomaticRouteEntry{.generation = std::nullopt,
                                                 .target = std::move(entry.target),
                                                 .lifecycle = std::move(entry.lifecycle),
                                                 .route = std::move(entry.route),
                                                 .enabled = entry.enabled});
  }
}

std::shared_ptr<AutomaticCalibrationOrchestrator> AutomaticCalibrationOrchestrator::create_unstarted(
    std::string source, AutomaticCalibrationContext context, std::vector<AutomaticRouteSpec> routes) {
  // The constructor is private, so std::make_shared could not reach it. Ownership by a shared_ptr
  // is also what makes shared_from_this usable.
  return std::shared_ptr<AutomaticCalibrationOrchestrator>(
      new AutomaticCalibrationOrchestrator(std::move(source), std::move(context), std::move(routes)));
}

AutomaticCalibrationOrchestrator::~AutomaticCalibrationOrchestrator() {
  // The worker holds a strong reference while it runs, so the last
  // reference going means the thread has ended or never started; a handle
  // left behind (shutdown was not called) is only released.
  auto thread = thread_.lock_ignoring_poison();
  if (*thread && (*thread)->joinable()) {
    (*thread)->detach();
  }
}

std::uint64_t AutomaticCalibrationOrchestrator::current_generation() const {
  auto held = generation_commit_lock_->lock(kSourceGenerationCommitLockPoisoned);
  return generation_cell_->load(std::memory_order_acquire);
}

void AutomaticCalibrationOrchestrator::signal_change(AutomaticStateGuard& state) {
  // A counter lets a waiter compare with the value it last saw, and so notice a change made before
  // it began to wait or ignore a spurious wake-up.
  state->change_count += 1;
  changed_.notify_all();
}

AutomaticCalibrationOrchestrator::GateEntry::GateEntry(AutomaticCalibrationOrchestrator& owner)
    : owner_(owner) {
  auto busy = owner_.gate_busy_.lock(kAutomaticLifecycleLockPoisoned);
  // The mutex guards only the flag; the gate itself is the flag, held for the life of the
  // GateEntry. That lets a holder take other locks or end sessions without keeping this mutex. The
  // gate is not reentrant: a second entry on the same thread would wait for itself.
  owner_.gate_changed_.wait(busy, [&] { return !*busy; });
  *busy = true;
}

AutomaticCalibrationOrchestrator::GateEntry::~GateEntry() {
  {
    // Poison is ignored because the flag must be cleared even after a failure; left true, it would
    // block each later entry for good.
    auto busy = owner_.gate_busy_.lock_ignoring_poison();
    *busy = false;
  }
  // All waiters wake, but each checks the flag again under the mutex, so one enters and the rest
  // go back to waiting.
  owner_.gate_changed_.notify_all();
}

namespace {

// Marks the session cancelled and cancels its pending jobs, activating ones
// too, ignoring staleness: automatic work that no longer belongs to the
// source.
void cancel_automatic_calibration(const std::shared_ptr<CalibrationSession>& session) {
  // stop_source passes null when no calibration of the stopped generation is visible.
  if (!session) {
    return;
  }
  session->set_cancelled();
  (void)session->cancel_pending_jobs(CalibrationCancelMode::Forced, false);
}

}  // namespace

// Moves the source to a new generation in four steps: publish the number, rearm the entries, reset
// forced routes, signal. The phase is left alone; a step still running for an older generation is
// turned away by the commits' generation checks.
void AutomaticCalibrationOrchestrator::on_new_generation(std::uint64_t generation) {
  GateEntry gate(*this);
  {
    auto held = generation_commit_lock_->lock(kSourceGenerationCommitLockPoisoned);
    // The cell changes before the entries. In between, a commit for the old generation fails on
    // the cell and one for the new generation fails on the entry, so neither gets through.
    generation_cell_->store(generation, std::memory_order_release);
  }
  std::vector<std::shared_ptr<RouteWorker>> reset;
  {
    auto state = lock_state();
    // This only drops the references shown to the host; it neither terminates nor cancels the
    // sessions.
    state->visible_capture.reset();
    state->visible_calibration.reset();
    const bool force = context_.calibration_force || context_.capture_force;
    for (AutomaticRouteEntry& entry : state->entries) {
      if (!entry.enabled) {
        // A disabled route keeps its old generation and flags; enable_route is what brings it in.
        continue;
      }
      entry.generation = generation;
      // With either force flag, finished work is done again. A route with done set that goes from
      // generation 4 to 5 becomes pending under force; without force it is armed for 5 but stays
      // not pending.
      if (force) {
        if (entry.lifecycle) {
          entry.done = false;
          // A worker that is already gone is left out of the resets, yet its entry is still marked
          // pending below.
          if (auto route = entry.route.lock()) {
            reset.push_back(std::move(route));
          }
        }
        entry.pending = entry.lifecycle.has_value();
      } else {
        entry.pending = entry.lifecycle.has_value() && !entry.done;
      }
    }
  }
  // The resets run after the state lock is released, and the signal follows them, so the wake-up
  // sent by this call finds the forced workers already reset.
  for (const auto& route : reset) {
    route->begin_new_generation();
  }
  auto state = lock_state();
  signal_change(state);
}

// Ends the source's current work but leaves the orchestrator usable: a later generation arms the
// routes again. The done flags survive, so without force finished routes are not repeated.
void AutomaticCalibrationOrchestrator::stop_source() {
  GateEntry gate(*this);
  std::optional<std::uint64_t> generation;
  std::shared_ptr<CaptureSession> capture;
  std::shared_ptr<CalibrationSession> calibration;
  {
    auto state = lock_state();
    // The generation to stop is that of the first armed entry. When no entry is armed, no session
    // is ended and the cell is left alone, but the entries, visible sessions and phase are still
    // cleared below.
    for (const AutomaticRouteEntry& entry : state->entries) {
      if (entry.generation) {
        generation = entry.generation;
        break;
      }
    }
    if (generation) {
      if (state->visible_capture && state->visible_capture->generation == *generation) {
        capture = state->visible_capture->session;
      }
      if (state->visible_calibration && state->visible_calibration->generation == *generation) {
        calibration = state->visible_calibration->session;
      }
    }
  }
  cancel_automatic_calibration(calibration);
  if (capture) {
    capture->terminate();
  }
  if (generation) {
    auto held = generation_commit_lock_->lock(kSourceGenerationCommitLockPoisoned);
    std::uint64_t expected = *generation;
    // Clears the cell only if it still holds the stopped generation: stopping 7 turns 7 into 0,
    // while a cell already at 8 stays at 8. Zero is also the cell's starting value.
    generation_cell_->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  // Declared outside the locked block so that the old phase, with its batch and session
  // references, is destroyed after the lock is released.
  AutomaticCalibrationPhase dropped;
  {
    auto state = lock_state();
    for (AutomaticRouteEntry& entry : state->entries) {
      entry.generation.reset();
      entry.pending = false;
    }
    state->visible_capture.reset();
    state->visible_calibration.reset();
    dropped = std::exchange(state->phase, automatic_phase::Idle{});
    signal_change(state);
  }
}

// Ends sessions and the worker thread for good. A repeated call finds no sessions and no thread
// handle, so it has nothing left to end or join.
void AutomaticCalibrationOrchestrator::shutdown() {
  {
    // The gate is left before the join. Session starts pass through it too, so joining while
    // holding it could wait for a worker that is itself waiting for the gate.
    GateEntry gate(*this);
    std::optional<VisibleCapture> capture;
    std::optional<VisibleCalibration> calibration;
    AutomaticCalibrationPhase dropped;
    {
      // Teardown goes on after a failed holder (the thread's own failure).
      auto state = state_.lock_ignoring_poison();
      capture = std::exchange(state->visible_capture, std::nullopt);
      calibration = std::exchange(state->visible_calibration, std::nullopt);
      state->running = false;
      dropped = std::exchange(state->phase, automatic_phase::Idle{});
      signal_change(state);
    }
    {
      auto held = generation_commit_lock_->lock_ignoring_poison();
      // Unlike stop_source, this stores zero whatever the cell holds, so later commits for a
      // nonzero generation come back stale even though the entries stay armed.
      generation_cell_->store(0, std::memory_order_release);
    }
    if (capture) {
      capture->session->terminate();
    }
    if (calibration) {
      cancel_automatic_calibration(calibration->session);
    }
  }
  std::optional<platform::Thread> thread;
  {
    auto held = thread_.lock_ignoring_poison();
    // The handle is moved out under the lock and joined outside it, so only one caller joins; a
    // second concurrent caller gets nothing and returns without waiting.
    thread = std::exchange(*held, std::nullopt);
  }
  if (thread && thread->joinable()) {
    thread->join();
  }
}

// Enables a route and arms it at once if a generation is given. Without one the route is only
// enabled and waits for on_new_generation. An unknown target changes nothing.
void AutomaticCalibrationOrchestrator::enable_route(const TargetId& target,
                                                    std::optional<std::uint64_t> generation) {
  GateEntry gate(*this);
  auto state = lock_state();
  auto entry =
      std::ranges::find_if(state->entries, [&](const AutomaticRouteEntry& e) { return e.target == target; });
  if (entry == state->entries.end()) {
    return;
  }
  entry->enabled = true;
  entry->generation = generation;
  // Passing generation 3 for a route with a lifecycle and done unset makes it pending; a finished
  // route, or one without a lifecycle, is armed for 3 but gets no work.
  entry->pending = generation.has_value() && !entry->done && entry->lifecycle.has_value();
  signal_change(state);
}

void AutomaticCalibrationOrchestrator::notify_frame() {
  // A frame only wakes the thread; it never arms a route again. A route
  // whose automatic work failed or was cancelled waits for the source's next
  // generation: re-arming it here ran a new session on the same capture
  // with every frame, failing the same way each time.
  auto state = lock_state();
  const bool any_pending =
      std::ranges::any_of(state->entries, [](const AutomaticRouteEntry& entry) { return entry.pending; });
  // With no pending route and no capture running, frames leave the thread asleep.
  if (any_pending || std::holds_alternative<automatic_phase::Capturing>(state->phase)) {
    signal_change(state);
  }
}

std::optional<CaptureSessionSnapshot> AutomaticCalibrationOrchestrator::capture_progress() {
  std::shared_ptr<CaptureSession> session;
  {
    auto state = lock_state();
    if (state->visible_capture) {
      // The copied pointer keeps the session alive if another thread clears visible_capture before
      // the snapshot is taken.
      session = state->visible_capture->session;
    }
  }
  if (!session) {
    return std::nullopt;
  }
  return session->snapshot();
}

std::optional<CalibrationSessionSnapshot> AutomaticCalibrationOrchestrator::calibration_snapshot() {
  std::shared_ptr<CalibrationSession> session;
  {
    auto state = lock_state();
    if (state->visible_calibration) {
      session = state->visible_calibration->session;
    }
  }
  if (!session) {
    return std::nullopt;
  }
  return session->snapshot();
}

// Runs `commit` with the route's commit gate and the state lock held. A default-constructed result
// stands for a route that is out of range or whose worker is gone, so each result type must
// default to its "nothing committed" value.
template <class Commit>
auto AutomaticCalibrationOrchestrator::commit_route(std::size_t route, Commit&& commit)
    -> decltype(commit(std::declval<AutomaticStateGuard&>(), std::declval<AutomaticRouteEntry&>(),
                       std::declval<RouteWorker&>())) {
  using Result = decltype(commit(std::declval<AutomaticStateGuard&>(), std::declval<AutomaticRouteEntry&>(),
                                 std::declval<RouteWorker&>()));
  std::shared_ptr<RouteWorker> worker;
  {
    auto state = lock_state();
    if (route < state->entries.size()) {
      // The worker is fetched under a first, short state lock, because its commit gate ranks
      // outside that lock and may not be taken while holding it.
      worker = state->entries[route].route.lock();
    }
  }
  if (!worker) {
    return Result{};
  }
  auto gate = worker->lock_commit_gate();
  // The state may have changed since the first lock, so `commit` must check phase and generation
  // itself. The worker pointer, declared earlier, outlives both guards.
  auto state = lock_state();
  return commit(state, state->entries.at(route), *worker);
}

namespace {

// Whether the route index is one of the batch's capture routes or the route
// of one of its stored records.
bool calibrated_route_of(const AutomaticCalibrationBatch& batch, std::size_t route) {
  // With capture routes 0 and 2 and a record for route 3, route 3 matches and route 1 does not,
  // even if it is listed among the activation routes.
  return std::ranges::find(batch.capture_routes, route) != batch.capture_routes.end() ||
         std::ranges::any_of(batch.record_routes, [&](const auto& stored) { return stored.first == route; });
}

// The phase CalibrationStarting or Calibrating of `generation` whose batch
// holds the route among its calibrated ones.
bool expects_calibrated_commit(const AutomaticCalibrationPhase& phase, std::uint64_t generation,
                               std::size_t route) {
  if (const auto* starting = std::get_if<automatic_phase::CalibrationStarting>(&phase)) {
    return starting->generation == generation && calibrated_route_of(starting->batch, route);
  }
  if (const auto* calibrating = std::get_if<automatic_phase::Calibrating>(&phase)) {
    return calibrating->generation == generation && calibrated_route_of(calibrating->batch, route);
  }
  return false;
}

// The stage list and readiness of the lifecycle on the route's worker, as
// construction and host activation set them: the stored records' capture
// digests (which readiness checks against the capture store), then ready.
void mark_route_calibrated(RouteWorker& worker, const RouteLifecycle& lifecycle) {
  worker.set_capture_payload_hashes(capture_payload_digests(lifecycle));
  worker.set_readiness(false);
}

}  // namespace

// Commits a route that needs no calibration session: it stores the lifecycle and installs the
// chain in one step under both locks.
RouteCommitOutcome AutomaticCalibrationOrchestrator::commit_direct_activation(
    std::size_t route, RouteLifecycle lifecycle, RetargetingStages chain, std::uint64_t generation,
    std::uint64_t run, std::size_t position) {
  // The wrapper gives commit_route a default of Stale. A bare RouteCommitOutcome{} would be zero,
  // which is Activated, and a missing worker would be reported as success.
  struct Outcome {
    RouteCommitOutcome value = RouteCommitOutcome::Stale;
  };
  Outcome outcome = commit_route(
      route, [&](AutomaticStateGuard& state, AutomaticRouteEntry& entry, RouteWorker& worker) -> Outcome {
        const auto* activating = std::get_if<automatic_phase::Activating>(&state->phase);
        // Generation alone does not identify the step, since one generation can see several
        // batches and one batch several activations; run and position tell them apart. The cell is
        // read without its commit lock, which must not be taken under the state lock.
        if (activating == nullptr || activating->route != route || activating->generation != generation ||
            activating->batch.run != run || activating->position != position ||
            !entry.armed_for(generation) || generation_cell_->load(std::memory_order_acquire) != generation) {
          return {};
        }
        // Must come before the move on the next line, as it reads the digests from the lifecycle.
        mark_route_calibrated(worker, lifecycle);
        entry.lifecycle = std::move(lifecycle);
        const bool activated = worker.install_chain_if_current(std::move(chain), generation);
        entry.done = activated;
        // A refused chain leaves the route pending with done unset, so it still counts as open
        // work, although its lifecycle has already been replaced.
        entry.pending = !activated;
        return {activated ? RouteCommitOutcome::Activated : RouteCommitOutcome::Refused};
      });
  return outcome.value;
}

// First half of a calibrated activation: stores the lifecycle and marks the worker, but installs
// no chain and leaves done and pending as they are. On false, neither the worker nor the entry has
// been changed.
bool AutomaticCalibrationOrchestrator::prepare_calibrated_activation(std::size_t route,
                                                                     RouteLifecycle lifecycle,
                                                                     std::uint64_t generation) {
  return commit_route(
      route, [&](AutomaticStateGuard& state, AutomaticRouteEntry& entry, RouteWorker& worker) {
        if (!expects_calibrated_commit(state->phase, generation, route) || !entry.armed_for(generation) ||
            generation_cell_->load(std::memory_order_acquire) != generation) {
          return false;
        }
        mark_route_calibrated(worker, lifecycle);
        entry.lifecycle = std::move(lifecycle);
        return true;
      });
}

// Second half, to follow prepare_calibrated_activation. The locks were released in between, so all
// checks are repeated before the chain is installed.
RouteCommitOutcome AutomaticCalibrationOrchestrator::commit_calibrated_activation(std::size_t route,
                                                                                  RetargetingStages chain,
                                                                                  std::uint64_t generation) {
  struct Outcome {
    RouteCommitOutcome value = RouteCommitOutcome::Stale;
  };
  Outcome outcome = commit_route(
      route, [&](AutomaticStateGuard& state, AutomaticRouteEntry& entry, RouteWorker& worker) -> Outcome {
        if (!expects_calibrated_commit(state->phase, generation, route) || !entry.armed_for(generation) ||
            generation_cell_->load(std::memory_order_acquire) != generation) {
          return {};
        }
        const bool activated = worker.install_chain_if_current(std::move(chain), generation);
        entry.done = activated;
        entry.pending = !activated;
        return {activated ? RouteCommitOutcome::Activated : RouteCommitOutcome::Refused};
      });
  return outcome.value;
}

// Reports a failure on the route's worker and takes the route out of the pending work. Done stays
// unset, so the next generation makes the route pending again if it has a lifecycle.
void AutomaticCalibrationOrchestrator::fail_route(std::size_t route, std::uint64_t generation,
                                                  std::string text) {
  // commit_route needs a result it can default-construct, which void is not.
  struct Done {};
  (void)commit_route(route, [&](AutomaticStateGuard&, AutomaticRouteEntry& entry, RouteWorker& worker) {
    // A late failure is dropped without a message once the entry has moved to another generation.
    if (entry.armed_for(generation)) {
      worker.push_failure(generation, std::move(text));
      entry.pending = false;
    }
    return Done{};
  });
}

void AutomaticCalibrationOrchestrator::fail_routes(const std::vector<std::size_t>& routes,
                                                   std::uint64_t generation, const std::string& text) {
  for (std::size_t route : routes) {
    fail_route(route, generation, text);
  }
  auto state = lock_state();
  // fail_route clears pending but not the generation, so failed entries still count as armed here.
  // If the entries moved on to generation 4 while failing for 3, the phase is left to the newer
  // work.
  if (std::ranges::any_of(state->entries,
                          [&](const AutomaticRouteEntry& e) { return e.armed_for(generation); })) {
    state->phase = automatic_phase::Idle{};
    signal_change(state);
  }
}

void AutomaticCalibrationOrchestrator::fail_capture_if_current(const AutomaticCalibrationBatch& batch,
                                                               std::uint64_t generation,
                                                               const std::string& text) {
  {
    auto state = lock_state();
    const auto* held = phase_batch(state->phase);
    // The run check keeps a late failure of run 1 from ending run 2 of the same generation.
    if (held == nullptr || phase_generation(state->phase) != generation || held->run != batch.run) {
      return;
    }
  }
  // The lock is released before this call because fail_route takes commit gates. A generation
  // change in that gap is caught by the armed_for checks there.
  fail_routes(batch.capture_routes, generation, text);
}

void AutomaticCalibrationOrchestrator::finish_calibration(const AutomaticCalibrationBatch& batch,
                                                          std::uint64_t generation) {
  // Declared before the guard, so it is destroyed after it: the finished batch and session
  // reference are released without the lock.
  AutomaticCalibrationPhase dropped;
  auto state = lock_state();
  const auto* calibrating = std::get_if<automatic_phase::Calibrating>(&state->phase);
  if (calibrating == nullptr || calibrating->generation != generation ||
      calibrating->batch.run != batch.run) {
    return;
  }
  // Covers the whole batch, so a route whose chain was refused also stops being pending and waits
  // to be armed again. Done is not touched, and an entry armed for another generation keeps its
  // flags.
  for (std::size_t route : batch.routes) {
    AutomaticRouteEntry& entry = state->entries.at(route);
    if (entry.armed_for(generation)) {
      entry.pending = false;
    }
  }
  dropped = std::exchange(state->phase, automatic_phase::Idle{});
  signal_change(state);
}

// Makes a starting session visible to the host and to stop_source and shutdown, which find the
// calibration to cancel through this field. If the phase has moved on, the call does nothing and
// the caller is not told.
void AutomaticCalibrationOrchestrator::attach_calibration_session(
    std::uint64_t run, std::uint64_t generation, bool from_capture,
    const std::shared_ptr<CalibrationSession>& session) {
  auto state = lock_state();
  const auto* starting = std::get_if<automatic_phase::CalibrationStarting>(&state->phase);
  if (starting == nullptr || starting->batch.run != run || starting->generation != generation ||
      starting->from_capture != from_capture) {
    return;
  }
  state->visible_calibration = VisibleCalibration{generation, session};
}

void AutomaticCalibrationOrchestrator::detach_calibration_session(std::uint64_t generation) {
  auto state = lock_state();
  // The generation check keeps a late detach for generation 4 from hiding a session attached for
  // 5.
  if (state->visible_calibration && state->visible_calibration->generation == generation) {
    state->visible_calibration.reset();
  }
}

}  // namespace movra::algorithms
