/*
 * Gathers the armed routes of one source into a batch, sorts them by the work they need and starts
 * the capture, calibration or activation session that work calls for. Preparation yields no batch,
 * a refusal or a batch with a run number, and the starts then carry that batch through the
 * orchestrator's phases. Sessions are started without the state lock, so each start takes the lock
 * again and compares generation and run before it commits its phase. The replaced phase is moved
 * into a local declared before the lock guard, so that whatever it owns is released after
 * unlocking.
 */
#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"

#include <algorithm>
#include <utility>

#include "platform/invariant.hpp"

namespace movra::algorithms {

namespace {

// The capabilities a binding of the configured route names, as the
// lifecycle compares its applied records with them.
PackageCapabilities capabilities_of_route(const ConfiguredCalibrationRoute& route) {
  // The bone configuration comes from the route, while the other three come from its package, so
  // two routes sharing a package can still differ here.
  return PackageCapabilities{.retargeting = route.package.retargeting,
                             .calibration = route.package.calibration,
                             .bone_configuration = route.bone_configuration,
                             .package = route.package.package};
}

// Whether every route of the batch is still armed for the generation while
// the phase is Idle: the batch being prepared still owns the orchestrator.
bool still_preparing(const AutomaticCalibrationState& state, const std::vector<std::size_t>& routes,
                     std::uint64_t generation) {
  return std::holds_alternative<automatic_phase::Idle>(state.phase) &&
         std::ranges::all_of(routes, [&](std::size_t route) {
           // Callers pass the full route list of the batch, done routes included, so disabling or
           // re-arming a single route is enough to lose ownership.
           const AutomaticRouteEntry& entry = state.entries.at(route);
           return entry.enabled && entry.armed_for(generation) && entry.lifecycle.has_value();
         });
}

// The run is compared as well as the generation, because a later batch of the same generation
// could otherwise be taken for this one.
bool owns_capture_start(const AutomaticCalibrationPhase& phase, const AutomaticCalibrationBatch& batch,
                        std::uint64_t generation) {
  const auto* starting = std::get_if<automatic_phase::CaptureStarting>(&phase);
  return starting != nullptr && starting->generation == generation && starting->batch.run == batch.run;
}

// The phase is reached both after a capture and from stored records. The from_capture flag keeps
// one path from committing a session over a phase that belongs to the other.
bool owns_calibration_start(const AutomaticCalibrationPhase& phase, const AutomaticCalibrationBatch& batch,
                            std::uint64_t generation, bool from_capture) {
  const auto* starting = std::get_if<automatic_phase::CalibrationStarting>(&phase);
  return starting != nullptr && starting->generation == generation && starting->batch.run == batch.run &&
         starting->from_capture == from_capture;
}

// A calibration session nobody expects any more: no further record of it is
// committed, and no activation runs.
void cancel_unexpected(AutomaticCalibrationOrchestrator& o,
                       const std::shared_ptr<CalibrationSession>& session, std::uint64_t generation) {
  session->set_cancelled();
  (void)session->cancel_pending_jobs(CalibrationCancelMode::Forced, false);
  o.detach_calibration_session(generation);
}

// Fills the parts of a session start that calibration after a capture and activation from records
// have in common. The caller adds the stored records where there are any.
CalibrationSessionStart calibration_start(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o,
                                          std::shared_ptr<const CalibrationPlan> plan,
                                          const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                                          bool from_capture) {
  const AutomaticCalibrationContext& context = o->context();
  CalibrationSessionStart start;
  start.store = context.calibration_store;
  start.topics = context.calibration_topics;
  start.plan = std::move(plan);
  start.callback = activation_callback(o, generation);
  start.guard = SourceGenerationGuard{o->generation_cell(), o->generation_commit_lock(), generation};
  start.tracker = context.calibration_sessions.get();
  // The functions below hold the orchestrator weakly. Its Calibrating phase owns the session, so a
  // strong reference kept by the session would close an ownership cycle. Once the orchestrator is
  // gone, attach and detach do nothing and the watch lookup returns null.
  std::weak_ptr<AutomaticCalibrationOrchestrator> weak = o;
  // The run is copied out of the batch because the batch is only a reference here and its owner
  // moves it into the phase later.
  start.attach = [weak, run = batch.run, generation,
                  from_capture](const std::shared_ptr<CalibrationSession>& s) {
    if (auto held = weak.lock()) {
      held->attach_calibration_session(run, generation, from_capture, s);
    }
  };
  start.detach = [weak, generation] {
    if (auto held = weak.lock()) {
      held->detach_calibration_session(generation);
    }
  };
  start.native_calls = [weak](const TargetId& target) -> std::shared_ptr<NativeCallWatch> {
    auto held = weak.lock();
    if (!held) return nullptr;
    // Declared outside the locked block so that the worker reference outlives the state lock; if
    // it turns out to be the last one, the worker is not destroyed under the lock.
    std::shared_ptr<RouteWorker> worker;
    {
      auto state = held->lock_state();
      for (const AutomaticRouteEntry& entry : state->entries) {
        if (entry.target == target) {
          // The search ends at the first entry for the target even when its worker has already
          // gone; the result is then null.
          worker = entry.route.lock();
          break;
        }
      }
    }
    // Shares the worker's life: the watch is one of its members.
    return worker ? std::shared_ptr<NativeCallWatch>(worker, &worker->native_calls()) : nullptr;
  };
  return start;
}

}  // namespace

AutomaticBatchPreparation AutomaticCalibrationBatchSteps::prepare(AutomaticCalibrationOrchestrator& o,
                                                                  AutomaticStateGuard& state,
                                                                  std::uint64_t generation) {
  const AutomaticCalibrationContext& context = o.context();
  if (!context.registry || state->entries.empty()) {
    return NoAutomaticBatch{};
  }
  // The registry's order decides the order of the batch, not the order of the entries. With
  // configured targets A, B and entries B, A, the collected indices are 1, 0.
  const auto configured = context.registry->source_routes(o.source());
  std::vector<std::size_t> routes;
  for (const ConfiguredCalibrationRoute* route : configured) {
    for (std::size_t index = 0; index < state->entries.size(); ++index) {
      const AutomaticRouteEntry& entry = state->entries[index];
      // Done entries are let through on purpose at this point: they still take part in the side
      // and operator checks and in the store refresh below.
      if (entry.target == route->target && entry.armed_for(generation) && entry.enabled && entry.lifecycle &&
          !entry.route.expired()) {
        routes.push_back(index);
        break;
      }
    }
  }
  // A single pending route is enough to form a batch, and it brings every other collected route
  // with it. With none pending there is nothing to start.
  if (routes.empty() ||
      std::ranges::none_of(routes, [&](std::size_t route) { return state->entries[route].pending; })) {
    return NoAutomaticBatch{};
  }

  // One side and one operator for the whole batch, done routes included,
  // before any store refresh.
  AutomaticCalibrationBatch batch;
  batch.routes = routes;
  for (std::size_t position = 0; position < routes.size(); ++position) {
    const AutomaticRouteEntry& entry = state->entries[routes[position]];
    if (!entry.target.side()) {
      return RefusedAutomaticBatch{routes, "automatic capture requires every active target to have a side"};
    }
    const std::string& side = entry.target.side()->text();
    const std::string& operator_id = entry.lifecycle->operator_id();
    // The first route sets side and operator and the later ones are compared with it. For the
    // sides left, left, right the third route causes the refusal, and it covers all three routes.
    if (position == 0) {
      batch.side = side;
      batch.operator_id = operator_id;
    } else if (side != batch.side) {
      return RefusedAutomaticBatch{routes, "automatic source routes resolved conflicting target sides"};
    } else if (operator_id != batch.operator_id) {
      return RefusedAutomaticBatch{routes, "automatic source routes resolved conflicting operators"};
    }
  }

  for (std::size_t route : routes) {
    AutomaticRouteEntry& entry = state->entries[route];
    // A true result sends the route to capture even if it was done before, so the refresh has to
    // come ahead of the done check.
    if (entry.lifecycle->refresh_from_store()) {
      batch.capture_routes.push_back(route);
      continue;
    }
    // Such a route stays in the batch's full list but in none of the three work lists.
    if (entry.done) {
      continue;
    }
    // The route was collected from this same registry, so a failed lookup means broken state and
    // not a configuration error; hence the exception instead of a refusal.
    const ConfiguredCalibrationRoute* binding = context.registry->calibration_route(o.source(), entry.target);
    if (binding == nullptr) {
      throw InvariantFailure("active route retains its finalized calibration binding");
    }
    // A matching applied record is copied into the batch together with its route index. Without
    // one the route only needs activation.
    if (auto record = entry.lifecycle->applied_record_for(capabilities_of_route(*binding))) {
      batch.record_routes.emplace_back(route, std::move(*record));
    } else {
      batch.activation_routes.push_back(route);
    }
  }

  if (!batch.capture_routes.empty()) {
    // Capture planning reads only the registry; it runs without the lock,
    // and the batch must still own the orchestrator afterwards.
    CaptureCandidates candidates{CaptureCandidates::Targets{route_entry_targets(*state, routes)}};
    state.unlock();
    auto planned = prepare_capture(context.registry, o.source(), batch.side, batch.operator_id, candidates);
    state = o.lock_state();
    // Ownership is checked before the planning result, so a planning error of a batch that has
    // been overtaken is dropped and not reported as a refusal.
    if (!still_preparing(*state, routes, generation)) {
      return NoAutomaticBatch{};
    }
    if (!planned) {
      return RefusedAutomaticBatch{routes, planned.error().message()};
    }
    batch.capture_plan = std::move(*planned);
  }
  // Taken last, so refusals and abandoned preparations use up no run number.
  batch.run = o.next_run();
  return batch;
}

void AutomaticCalibrationBatchSteps::start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& o,
                                                   AutomaticCalibrationBatch batch,
                                                   std::uint64_t generation) {
  if (batch.capture_routes.empty()) {
    return;
  }
  if (!batch.capture_plan) {
    throw InvariantFailure("calibration batch retains its prepared capture run");
  }
  const AutomaticCalibrationContext& context = o->context();
  // The lambda limits the lifecycle gate to the session start itself. The gate is left before the
  // error handling, the hook and the state lock below.
  AutomaticSessionStart<CaptureSession, CaptureSessionError> started = [&] {
    auto gate = o->enter_lifecycle_gate();
    return start_automatic_capture_session(
        *context.owner, OrchestrationOwner::Automatic,
        AutomaticCaptureStart{
            context.captures, batch.capture_plan,
            AutomaticCaptureOptions{
                context.capture_force,
                SourceGenerationGuard{o->generation_cell(), o->generation_commit_lock(), generation},
                context.interaction}});
  }();
  if (!started) {
    // A conflict means another owner is active, which is no fault of the routes. The batch is
    // ended without failing them, and only if the phase still belongs to it. Other errors do fail
    // the capture routes.
    if (std::holds_alternative<OwnerConflict>(started.error())) {
      AutomaticCalibrationPhase dropped;
      auto state = o->lock_state();
      if (owns_capture_start(state->phase, batch, generation)) {
        AutomaticCalibrationRunner::end_batch(*o, state, batch, generation, dropped);
      }
      return;
    }
    o->fail_capture_if_current(batch, generation, std::get<CaptureSessionError>(started.error()).message());
    return;
  }
  const std::shared_ptr<CaptureSession> session = *started;
  after_capture_start(session);
  {
    AutomaticCalibrationPhase dropped;
    auto state = o->lock_state();
    // The generation cell is read in addition to the phase, because the cell can already have
    // moved on while the phase still shows the old generation.
    if (owns_capture_start(state->phase, batch, generation) &&
        o->generation_cell()->load(std::memory_order_acquire) == generation) {
      state->visible_capture = VisibleCapture{generation, session};
      // The batch is moved into the new phase, so nothing after this line may read it.
      dropped =
          std::exchange(state->phase, automatic_phase::Capturing{generation, session, std::move(batch)});
      o->signal_change(state);
      // Progress is published without the state lock, and only after the phase and the visible
      // capture are in place.
      state.unlock();
      (void)session->publish_progress();
      return;
    }
  }
  (void)session->cancel();
}

void AutomaticCalibrationBatchSteps::start_calibration(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, AutomaticCalibrationBatch batch,
    std::uint64_t generation, std::shared_ptr<const CompletedCapture> capture) {
  // Held in an optional so that the gate can be left early. It covers planning, the phase change
  // and the session start as one step, and is given up before any failure is reported.
  std::optional<AutomaticCalibrationOrchestrator::GateEntry> gate;
  gate.emplace(*o);
  // Only the capture routes are planned; record and activation routes of the same batch are not
  // part of this session.
  auto plan =
      CalibrationPlan::from_completed_capture(capture, route_entry_targets_locked(*o, batch.capture_routes));
  if (!plan) {
    gate.reset();
    o->fail_capture_if_current(batch, generation, plan.error().message());
    return;
  }
  {
    AutomaticCalibrationPhase dropped;  // releases the capture session after the lock
    auto state = o->lock_state();
    const auto* capturing = std::get_if<automatic_phase::Capturing>(&state->phase);
    // If the capture phase now belongs to another generation or run, the call ends quietly: no
    // session exists yet, so there is nothing to cancel.
    if (capturing == nullptr || capturing->generation != generation || capturing->batch.run != batch.run) {
      return;
    }
    // The batch is copied here, not moved, because the session start and the later ownership check
    // still need it.
    dropped = std::exchange(state->phase, automatic_phase::CalibrationStarting{true, generation, batch});
    o->signal_change(state);
  }
  CalibrationSessionStart start = calibration_start(o, std::move(*plan), batch, generation, true);
  adjust_calibration_start(start);
  auto started = start_calibration_session(std::move(start));
  gate.reset();
  if (!started) {
    // The start was given an attach function, so a session may already be recorded for this
    // generation. It is cleared before the routes are failed.
    o->detach_calibration_session(generation);
    o->fail_capture_if_current(batch, generation, started.error().message());
    return;
  }
  const std::shared_ptr<CalibrationSession> session = *started;
  after_calibration_start(session);
  {
    AutomaticCalibrationPhase dropped;
    auto state = o->lock_state();
    // The phase may have changed while the session was being started without the state lock. If it
    // has, control falls through to the cancellation below.
    if (owns_calibration_start(state->phase, batch, generation, true)) {
      state->visible_calibration = VisibleCalibration{generation, session};
      dropped = std::exchange(state->phase,
                              automatic_phase::Calibrating{true, generation, session, std::move(batch)});
      o->signal_change(state);
      return;
    }
  }
  cancel_unexpected(*o, session, generation);
}

// Expects the phase to be CalibrationStarting with from_capture false already. Unlike the start
// after a capture it never sets that phase itself, and without it the new session is cancelled.
void AutomaticCalibrationBatchSteps::start_activation_from_records(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, AutomaticCalibrationBatch batch,
    std::uint64_t generation) {
  const AutomaticCalibrationContext& context = o->context();
  std::optional<AutomaticCalibrationOrchestrator::GateEntry> gate;
  gate.emplace(*o);
  std::vector<CalibrationRecord> records;
  // Records and planned targets are both taken from record_routes in the same order, so the record
  // at position i belongs to the target at position i. A change to one list has to be made to the
  // other.
  for (const auto& stored : batch.record_routes) {
    records.push_back(stored.second);
  }
  auto plan =
      CalibrationPlan::from_activation_records(*context.registry, o->source(), batch.side, batch.operator_id,
                                               route_entry_targets_locked(*o, batch.record_routes));
  if (!plan) {
    gate.reset();
    fail_record_activation(o, batch, generation, plan.error().message());
    return;
  }
  CalibrationSessionStart start = calibration_start(o, std::move(*plan), batch, generation, false);
  start.activation_records = std::move(records);
  adjust_calibration_start(start);
  auto started =
      start_automatic_activation_session(*context.owner, OrchestrationOwner::Automatic, std::move(start));
  gate.reset();
  if (!started) {
    // As with a capture, an owner conflict ends the batch and leaves its routes unfailed.
    if (std::holds_alternative<OwnerConflict>(started.error())) {
      AutomaticCalibrationPhase dropped;
      auto state = o->lock_state();
      if (owns_calibration_start(state->phase, batch, generation, false)) {
        AutomaticCalibrationRunner::end_batch(*o, state, batch, generation, dropped);
      }
      return;
    }
    o->detach_calibration_session(generation);
    fail_record_activation(o, batch, generation, std::get<CalibrationStartError>(started.error()).message());
    return;
  }
  const std::shared_ptr<CalibrationSession> session = *started;
  after_records_start(session);
  {
    AutomaticCalibrationPhase dropped;
    auto state = o->lock_state();
    // Phase and generation cell must both still match, as for a capture; otherwise the session is
    // cancelled after the lock has been released.
    if (owns_calibration_start(state->phase, batch, generation, false) &&
        o->generation_cell()->load(std::memory_order_acquire) == generation) {
      state->visible_calibration = VisibleCalibration{generation, session};
      dropped = std::exchange(state->phase,
                              automatic_phase::Calibrating{false, generation, session, std::move(batch)});
      o->signal_change(state);
      return;
    }
  }
  cancel_unexpected(*o, session, generation);
}

void fail_capture_if_current(AutomaticCalibrationOrchestrator& orchestrator,
                             const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                             const std::string& text) {
  orchestrator.fail_capture_if_current(batch, generation, text);
}

void fail_record_activation(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                            const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                            const std::string& text) {
  // Every record route is failed before the batch moves on, so the next step already sees their
  // final state. The text is the same for all of them, since they shared one session.
  for (const auto& stored : batch.record_routes) {
    orchestrator->fail_route(stored.first, generation, text);
  }
  AutomaticCalibrationRunner::finish_record_activation(orchestrator, batch, generation);
}

void finish(AutomaticCalibrationOrchestrator& orchestrator, const AutomaticCalibrationBatch& batch,
            std::uint64_t generation) {
  orchestrator.finish_calibration(batch, generation);
}

CalibrationActivationCallback activation_callback(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator, std::uint64_t generation) {
  return make_automatic_activation_callback(orchestrator, generation);
}

}  // namespace movra::algorithms
