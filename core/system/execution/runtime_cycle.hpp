#pragma once
// One runtime cycle of the robot system: connection events and recovery
// before and after the runtime tasks, the due tasks of the requested
// sources, the overrun reports, and when the next cycle is due.
//
// Threads: on the thread that holds the SDK runtime's lock; the tasks run on
// it too and see the system with its scheduler detached.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/errors/robot_system_error.hpp"
#include "core/ids/ids.hpp"
#include "core/system/robot_system.hpp"

namespace movra::runtime_cycle {

// What a successful tick did.
struct CycleOutcome {
  // Monotonic seconds at which the next cycle is due: the earlier of the
  // tasks' next due time and the next recovery action; none when neither.
  std::optional<double> next_due;
  // The system's cycle counter after this tick.
  std::uint64_t cycle = 0;
  std::uint64_t tasks_run = 0;
  bool has_next_due = false;
};

// Processes connection events, resolves the request and checks that some
// requested source is started, recovering with its device, or waiting for
// its peer (NotStarted otherwise). Returns the resolved sources.
std::expected<std::vector<SourceId>, RobotSystemError> prepare_cycle(RobotSystem& system,
                                                                     std::span<const SourceId> requested);

// Counts the cycle, runs the due tasks of `resolved`, reports overruns as
// "runtime_overrun" warnings, processes connection events again and works
// out the next due time. With `strict`, a tolerated task error ends the
// tick, unless it is a device error of a source whose connection was just
// lost.
std::expected<CycleOutcome, RobotSystemError> tick(RobotSystem& system, std::span<const SourceId> resolved,
                                                   bool tolerate_task_errors, bool strict);

// prepare_cycle, then a tolerant, non-strict tick.
std::expected<CycleOutcome, RobotSystemError> run_cycle(RobotSystem& system,
                                                        std::span<const SourceId> requested);

// Whether a scheduled task of `source` reports a new generation.
[[nodiscard]] bool tasks_changed(const RobotSystem& system, const SourceId& source);

}  // namespace movra::runtime_cycle
