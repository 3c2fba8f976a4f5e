// Preparation, tick and next due time of a runtime cycle.
#include "core/system/execution/runtime_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/models/diagnostics.hpp"
#include "core/system/connection_events.hpp"
#include "core/system/execution/runtime_overrun.hpp"
#include "core/system/lifecycle.hpp"

namespace movra::runtime_cycle {

namespace {

// Takes the robot system through one pass of its work. Preparation settles which sources the
// request means and whether there is anything to do for them; the tick then runs their due tasks
// and works out when to come back. The tick expects the list that preparation resolved, so
// preparation comes first, and run_cycle chains the two. Both change the one system passed in, and
// errors from the scheduler are wrapped as Runtime failures on the way up.
json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

RobotSystemError runtime_failure(RuntimeOperationError error) {
  return RobotSystemError(RobotSystemError::Runtime{.error = std::move(error)});
}

}  // namespace

std::expected<std::vector<SourceId>, RobotSystemError> prepare_cycle(RobotSystem& system,
                                                                     std::span<const SourceId> requested) {
  // Runs before the checks below, because it can drop sources or bring them back and so change
  // what they read.
  if (auto events = connection_events::process_connection_events(system); !events) {
    return std::unexpected(std::move(events.error()));
  }
  auto resolved = lifecycle::resolve_sources(system, requested);
  if (!resolved) return resolved;
  const bool started = std::ranges::any_of(
      *resolved, [&](const SourceId& source) { return system.started_sources().contains(source); });
  bool recovering = false;
  // Recovery is tracked by device, not by source, so the sources are mapped to their devices
  // first. One started source already settles the answer and saves the lookup.
  if (!started) {
    for (const std::string& device : lifecycle::collect_source_devices(system, *resolved)) {
      recovering = recovering || system.recovery().entries().contains(device);
    }
  }
  const bool waiting = std::ranges::any_of(
      *resolved, [&](const SourceId& source) { return system.peer_states().contains(source); });
  // One match is enough: of two requested sources, one started lets both through. An empty list
  // ends here too, since any_of over nothing is false.
  if (!started && !recovering && !waiting) {
    return std::unexpected(RobotSystemError(RobotSystemError::NotStarted{}));
  }
  return resolved;
}

std::expected<CycleOutcome, RobotSystemError> tick(RobotSystem& system, std::span<const SourceId> resolved,
                                                   bool tolerate_task_errors, bool strict) {
  const RuntimeSourceSet requested(resolved.begin(), resolved.end());
  system.set_cycle(system.cycle() + 1);
  const std::uint64_t cycle = system.cycle();
  const RuntimeTaskLabelSet eligible = system.scheduler().eligible_tasks(requested);

  // The tasks receive the system; they see an empty scheduler meanwhile.
  RuntimeScheduler detached = std::exchange(system.scheduler(), RuntimeScheduler());
  // The scope of this lambda ends the detachment: the destructor puts the real scheduler back on
  // success, on error and when an exception unwinds, before the connection events below refresh
  // the schedule.
  auto ran = [&] {
    struct PutBack {
      RobotSystem& system;
      RuntimeScheduler& detached;
      ~PutBack() { system.scheduler() = std::move(detached); }
    } put_back{system, detached};
    return detached.run_due(eligible, &system, tolerate_task_errors);
  }();
  if (!ran) return std::unexpected(runtime_failure(std::move(ran.error())));

  DiagnosticsHub hub = system.diagnostics();
  for (const OverrunRecord& overrun : ran->overruns) {
    json::Object fields;
    fields["task"] = overrun.task;
    // JSON has no infinity or NaN, so such values become null.
    fields["elapsed"] = finite_or_null(overrun.elapsed);
    fields["period"] = finite_or_null(overrun.period);
    observe_runtime_overrun(system.runtime_observers(), overrun.task, overrun.elapsed, overrun.period);
    hub.emit(DiagnosticEvent::create(DiagnosticLevel::Warning, "runtime_overrun",
                                     "runtime task exceeded its period", overrun.finished_at,
                                     std::optional<std::string>(), std::move(fields)));
  }

  auto affected = connection_events::process_connection_events(system);
  if (!affected) return std::unexpected(std::move(affected.error()));

  if (strict) {
    for (const RuntimeOperationError& error : ran->tolerated) {
      const auto* device = error.get_if<RuntimeOperationError::Device>();
      if (device != nullptr) {
        auto source = SourceId::create(device->source);
        if (source && affected->contains(*source)) continue;
      }
      return std::unexpected(runtime_failure(error));
    }
  }

  // Asked again instead of taken from the pass, since the connection events may have changed the
  // entries.
  std::optional<double> next_due = system.scheduler().earliest_due(eligible);
  const double now = RobotSystem::now();
  if (const auto recovery_wait = recovery::earliest_due(system.recovery(), now)) {
    // The wait is relative and next_due absolute. With now at 100.0, a wait of 0.01 gives 100.01,
    // which beats a task due at 100.5. NaN needs its own test because comparing with it is false.
    const double recovery_due = now + *recovery_wait;
    if (!next_due || std::isnan(*next_due) || recovery_due < *next_due) next_due = recovery_due;
  }
  return CycleOutcome{.next_due = next_due,
                      .cycle = cycle,
                      .tasks_run = ran->ran.size(),
                      .has_next_due = next_due.has_value()};
}

std::expected<CycleOutcome, RobotSystemError> run_cycle(RobotSystem& system,
                                                        std::span<const SourceId> requested) {
  auto resolved = prepare_cycle(system, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return tick(system, *resolved, true, false);
}

// Asking does not use up the change; a generation is recorded only when a pass runs the task.
bool tasks_changed(const RobotSystem& system, const SourceId& source) {
  return system.scheduler().tasks_changed(source);
}

}  // namespace movra::runtime_cycle
