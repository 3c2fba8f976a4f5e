#pragma once
// The periodic work of the robot system that is not a device: each runtime
// task is bound to one source, whose data it consumes, and the scheduler runs
// it every tick period while that source is started. Task types belong to the
// modules (the glove module's retargeting task is one); the core knows them
// only through this interface.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/errors/runtime_operation_error.hpp"
#include "core/ids/ids.hpp"

namespace movra {

class RobotSystem;

// What a task is given for one run, start or stop. Valid only during the call.
struct RuntimeTaskContext {
  // The task's bound source; present for every scheduled task.
  std::optional<SourceId> source;
  // The running system, with its scheduler detached for the duration of the
  // call, so a task cannot reach the scheduler that runs it. Not owned; the
  // system is never null when the robot system drives the scheduler (a
  // scheduler used on its own, in tests, may pass null).
  RobotSystem* system = nullptr;
};

// A runtime task, in the interface's slot order. Tasks are shared
// (std::shared_ptr) between the system build and the scheduler. Every call
// comes from the thread that holds the SDK runtime's lock, one at a time; a
// task that needs parallel work hands it to threads of its own.
class RuntimeTask {
 public:
  virtual ~RuntimeTask() = default;

  RuntimeTask(const RuntimeTask&) = delete;
  RuntimeTask& operator=(const RuntimeTask&) = delete;

  // 0. The task's name; the system build keys the task by "{name}.{source}".
  [[nodiscard]] virtual std::string name() const = 0;
  // 1. Seconds between runs, read when the task's schedule entry is created.
  // NaN, infinite and negative periods are refused by the scheduler.
  [[nodiscard]] virtual double tick_period() const = 0;
  // 2. One run.
  virtual std::expected<void, RuntimeOperationError> run(const RuntimeTaskContext& context) = 0;
  // 3. A value other than the one recorded makes the task run in the next
  // pass even when it is not due.
  [[nodiscard]] virtual std::uint64_t generation() const { return 0; }
  // 4. Asked after a failed run with its result. True lets a tolerant pass
  // record the error and go on; the task may also replace the error by
  // success by assigning to `result`.
  virtual bool tolerate_error(std::expected<void, RuntimeOperationError>& /*result*/) { return false; }
  // 5. Called when the task's source is started.
  virtual std::expected<void, RuntimeOperationError> start(const RuntimeTaskContext& context) = 0;
  // 6. Called when the task's source is stopped.
  virtual std::expected<void, RuntimeOperationError> stop(const RuntimeTaskContext& context) = 0;
  // 7. Part of the interface for task types that take direct operations;
  // nothing in the runtime invokes it.
  virtual std::expected<void, RuntimeOperationError> handle_operation() { return {}; }

 protected:
  RuntimeTask() = default;
};

}  // namespace movra
