#pragma once
// The schedule of the robot system's runtime tasks: which tasks run, when
// each is due next, and the pass that runs the due ones.
//
// Every table knows a task by its label, "{task name}.{source}", made by the
// system build. A task gets a schedule entry at the first refresh after its
// source was started and loses it at the first refresh after the source
// left the started set; while no source is started the scheduler is paused.
//
// Threads: no lock of its own. The scheduler is part of the robot system and
// is used under the SDK runtime's lock; tasks run one after another on the
// calling thread. Times are seconds on platform::monotonic_seconds().

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/runtime_schedule_error.hpp"
#include "core/ids/ids.hpp"
#include "core/system/execution/runtime_task.hpp"

namespace movra {

// A task counts as due when its next due time is at most now plus this.
inline constexpr double kRuntimeDueToleranceSeconds = 1e-12;

using RuntimeTaskMap = std::unordered_map<std::string, std::shared_ptr<RuntimeTask>>;
using RuntimeTaskSourceMap = std::unordered_map<std::string, SourceId>;
using RuntimeTaskLabelSet = std::unordered_set<std::string>;
using RuntimeSourceSet = std::unordered_set<SourceId>;

// One scheduled task.
struct ScheduleEntry {
  std::string task;
  // The task's tick period when the entry was created.
  double period = 0.0;
  double next_due = 0.0;

  bool operator==(const ScheduleEntry&) const = default;
};

// A run that took longer than its period.
struct OverrunRecord {
  std::string task;
  double elapsed = 0.0;
  double period = 0.0;
  // Clock time at the end of the run.
  double finished_at = 0.0;

  bool operator==(const OverrunRecord&) const = default;
};

// What one pass did.
struct ScheduleOutcome {
  // The earliest due time of the eligible tasks after the pass.
  std::optional<double> next_due;
  // Labels of the tasks that ran, in run order.
  std::vector<std::string> ran;
  std::vector<OverrunRecord> overruns;
  // Errors that tasks let a tolerant pass go on after, in run order.
  std::vector<RuntimeOperationError> tolerated;
};

class RuntimeScheduler {
 public:
  // No tasks at all: the stand-in while the real scheduler is detached.
  RuntimeScheduler() = default;

  // The scheduler of the built tasks: `task_order` every label in build
  // order, `installed` every task by label, `task_sources` the source each
  // task is bound to. Empty schedule, no pass run, not paused.
  [[nodiscard]] static RuntimeScheduler create(std::vector<std::string> task_order, RuntimeTaskMap installed,
                                               RuntimeTaskSourceMap task_sources);

  // Appends an entry due now. A NaN, infinite or negative period (negative
  // zero is fine) is refused with InvalidPeriod and changes nothing.
  std::expected<void, RuntimeScheduleError> add_entry(std::string task, double period);

  // Drops the entries of tasks whose source is not started; with no started
  // source pauses. Otherwise adds, in task order, an entry for each task of
  // a started source that has none (its period read now) and unpauses. The
  // first invalid period is returned at once: entries added so far stay and
  // the paused flag is unchanged.
  std::expected<void, RuntimeScheduleError> refresh(const RuntimeSourceSet& started);

  // The labels of the tasks bound to one of `sources`.
  [[nodiscard]] RuntimeTaskLabelSet eligible_tasks(const RuntimeSourceSet& sources) const;

  // The tasks whose generation changed (eligible and scheduled ones only),
  // with their current generation.
  [[nodiscard]] std::unordered_map<std::string, std::uint64_t> changed_generations(
      const RuntimeTaskLabelSet& eligible) const;

  // One pass: runs, in schedule order, each eligible entry that is due at
  // the start of the pass or whose task's generation changed, and sets its
  // next due time to the end of its run plus its period (missed periods are
  // not made up). A failed run the task does not tolerate (or that a
  // non-tolerant pass may not go on after) ends the pass with its error; the
  // later entries wait for the next pass. A paused scheduler runs nothing.
  std::expected<ScheduleOutcome, RuntimeOperationError> run_due(const RuntimeTaskLabelSet& eligible,
                                                                RobotSystem* system, bool tolerate_errors);

  // One run of `task`, labelled `name`. An exception escaping the run is
  // contained and returned as TaskPanicked with its text, or "non-string
  // panic payload" when it carries none.
  static std::expected<void, RuntimeOperationError> run_task(const std::string& name, RuntimeTask& task,
                                                             std::optional<SourceId> source,
                                                             RobotSystem* system);

  // Start (stop) every task bound to `source`, in task order. Every task is
  // called even after a failure; the first error is returned. An exception
  // is contained as in run_task.
  std::expected<void, RuntimeOperationError> start_source_tasks(const SourceId& source, RobotSystem* system);
  std::expected<void, RuntimeOperationError> stop_source_tasks(const SourceId& source, RobotSystem* system);

  // Whether a scheduled task bound to `source` reports a generation other
  // than the recorded one (0 when none was recorded).
  [[nodiscard]] bool tasks_changed(const SourceId& source) const;

  // The smallest next due time among the eligible entries (total order of
  // doubles), or none.
  [[nodiscard]] std::optional<double> earliest_due(const RuntimeTaskLabelSet& eligible) const;

  [[nodiscard]] const std::vector<ScheduleEntry>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::uint64_t pass_count() const noexcept { return pass_count_; }
  [[nodiscard]] bool paused() const noexcept { return paused_; }
  [[nodiscard]] const std::vector<std::string>& task_order() const noexcept { return task_order_; }
  [[nodiscard]] const RuntimeTaskMap& installed() const noexcept { return installed_; }
  [[nodiscard]] const RuntimeTaskSourceMap& task_sources() const noexcept { return task_sources_; }
  // The generation recorded when the task last ran after a change; 0 when
  // none was. Survives the removal of the task's entry.
  [[nodiscard]] std::uint64_t recorded_generation(const std::string& task) const;

 private:
  RuntimeScheduler(std::vector<std::string> task_order, RuntimeTaskMap installed,
                   RuntimeTaskSourceMap task_sources);

  [[nodiscard]] bool has_entry(const std::string& task) const;
  [[nodiscard]] bool generation_changed(const std::string& task, const RuntimeTask& runtime_task) const;
  // The task's generation, or none when reading it threw: such a task counts
  // as unchanged and still runs on its period.
  [[nodiscard]] static std::optional<std::uint64_t> read_generation(const std::string& task,
                                                                    const RuntimeTask& runtime_task);
  std::expected<ScheduleOutcome, RuntimeOperationError> run_pass(
      const RuntimeTaskLabelSet& eligible, const std::unordered_map<std::string, std::uint64_t>& changed,
      RobotSystem* system, bool tolerate_errors, std::vector<RuntimeOperationError>& tolerated);
  template <class Call>
  std::expected<void, RuntimeOperationError> for_source_tasks(const SourceId& source, RobotSystem* system,
                                                              Call call);

  std::vector<ScheduleEntry> entries_;
  std::uint64_t pass_count_ = 0;
  bool paused_ = false;
  std::vector<std::string> task_order_;
  RuntimeTaskMap installed_;
  RuntimeTaskSourceMap task_sources_;
  std::unordered_map<std::string, std::uint64_t> recorded_generations_;
};

}  // namespace movra
