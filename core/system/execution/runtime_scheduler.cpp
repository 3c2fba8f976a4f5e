// The schedule of the runtime tasks and the pass that runs the due ones.

#include "core/system/execution/runtime_scheduler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/clock.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

// Keeps one entry with a due time for each scheduled task and runs those that are due or whose
// generation number moved. A refresh with the started sources decides which tasks have entries, so
// it must come before a pass can run anything. run_due first collects the changed generations,
// then run_pass walks the entries, calls the tasks and moves their due times on. Exceptions from a
// task's run, start or stop become errors that name the task, while a broken link between the
// scheduler's own maps is thrown as InvariantFailure.
std::unexpected<RuntimeOperationError> panicked(const std::string& task, std::string message) {
  return std::unexpected(
      RuntimeOperationError(RuntimeOperationError::TaskPanicked{task, std::move(message)}));
}

// A task's code runs behind this: an exception escaping it is a failure of
// that task, not of the runtime, and must not unwind through the pass (which
// would leave due times half-advanced) or into the host. Every call into a
// task goes through here: run, start, stop, tolerate_error and generation.
template <class Result = void, class Call>
std::expected<Result, RuntimeOperationError> contained(const std::string& task, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const std::exception& failure) {
    return panicked(task, failure.what());
  } catch (const std::string& text) {
    return panicked(task, text);
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null takes the fallback
    // text.
    return panicked(task, text ? std::string(text) : std::string("non-string panic payload"));
  } catch (...) {
    return panicked(task, "non-string panic payload");
  }
}

// The key of the total order of doubles: negative values have their
// magnitude bits flipped so that a signed comparison orders
// -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // The arithmetic shift gives all ones for a negative value and zero otherwise; the unsigned
  // shift by one then clears the top bit, so the sign survives the flip. For -0.0 the bits
  // 0x8000000000000000 become all ones, which is -1 and sorts just below the 0 of +0.0. Positive
  // values pass unchanged.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

RuntimeScheduler::RuntimeScheduler(std::vector<std::string> task_order, RuntimeTaskMap installed,
                                   RuntimeTaskSourceMap task_sources)
    : task_order_(std::move(task_order)),
      installed_(std::move(installed)),
      task_sources_(std::move(task_sources)) {}

// The result has no entries until refresh adds them.
RuntimeScheduler RuntimeScheduler::create(std::vector<std::string> task_order, RuntimeTaskMap installed,
                                          RuntimeTaskSourceMap task_sources) {
  return RuntimeScheduler(std::move(task_order), std::move(installed), std::move(task_sources));
}

std::expected<void, RuntimeScheduleError> RuntimeScheduler::add_entry(std::string task, double period) {
  // `period < 0.0` is false for negative zero, which stays valid.
  if (std::isnan(period) || std::isinf(period) || period < 0.0) {
    return std::unexpected(
        RuntimeScheduleError(RuntimeScheduleError::InvalidPeriod{std::move(task), period}));
  }
  // Due from this moment, so a newly started task runs in the next pass that includes it and does
  // not wait out a first period.
  entries_.push_back(
      ScheduleEntry{.task = std::move(task), .period = period, .next_due = platform::monotonic_seconds()});
  return {};
}

std::expected<void, RuntimeScheduleError> RuntimeScheduler::refresh(const RuntimeSourceSet& started) {
  // Entries that stay keep their due times, so refreshing a running schedule does not shift it. A
  // source that was stopped and started again gets new entries, due at once.
  std::erase_if(entries_, [&](const ScheduleEntry& entry) {
    const auto bound = task_sources_.find(entry.task);
    return bound == task_sources_.end() || !started.contains(bound->second);
  });
  // The erase above has emptied the list by now, as no source can be in an empty set.
  if (started.empty()) {
    paused_ = true;
    return {};
  }
  // New entries go behind the surviving ones, so the run order can differ from task_order_: with
  // order A, B, C and A and C already scheduled, starting B gives A, C, B.
  for (const std::string& task : task_order_) {
    const auto bound = task_sources_.find(task);
    if (bound == task_sources_.end() || !started.contains(bound->second) || has_entry(task)) {
      continue;
    }
    const auto installed = installed_.find(task);
    if (installed == installed_.end()) {
      throw InvariantFailure("no entry found for key");
    }
    // An invalid period ends the refresh here: entries added so far stay, and paused_ keeps its
    // earlier value.
    if (auto added = add_entry(task, installed->second->tick_period()); !added) {
      return added;
    }
  }
  paused_ = false;
  return {};
}

RuntimeTaskLabelSet RuntimeScheduler::eligible_tasks(const RuntimeSourceSet& sources) const {
  RuntimeTaskLabelSet eligible;
  // Goes by the bindings alone, so tasks of sources that are not started are included; they have
  // no entry and a pass does not reach them.
  for (const auto& [task, source] : task_sources_) {
    if (sources.contains(source)) {
      eligible.insert(task);
    }
  }
  return eligible;
}

std::unordered_map<std::string, std::uint64_t> RuntimeScheduler::changed_generations(
    const RuntimeTaskLabelSet& eligible) const {
  std::unordered_map<std::string, std::uint64_t> changed;
  for (const ScheduleEntry& entry : entries_) {
    if (!eligible.contains(entry.task)) {
      continue;
    }
    const auto installed = installed_.find(entry.task);
    if (installed == installed_.end()) {
      continue;
    }
    // A task whose generation cannot be read is left out and runs by its due time only.
    const std::optional<std::uint64_t> generation = read_generation(entry.task, *installed->second);
    // A task without a record counts as generation 0: a first reading of 0 is no change, a first
    // reading of 3 is.
    if (generation && *generation != recorded_generation(entry.task))
      changed.emplace(entry.task, *generation);
  }
  return changed;
}

std::expected<ScheduleOutcome, RuntimeOperationError> RuntimeScheduler::run_due(
    const RuntimeTaskLabelSet& eligible, RobotSystem* system, bool tolerate_errors) {
  // Read once before any task runs, so a change that one task causes in another during the pass is
  // left for the next pass.
  const auto changed = changed_generations(eligible);
  std::vector<RuntimeOperationError> tolerated;
  auto outcome = run_pass(eligible, changed, system, tolerate_errors, tolerated);
  if (!outcome) {
    return outcome;
  }
  outcome->tolerated = std::move(tolerated);
  return outcome;
}

std::expected<ScheduleOutcome, RuntimeOperationError> RuntimeScheduler::run_pass(
    const RuntimeTaskLabelSet& eligible, const std::unordered_map<std::string, std::uint64_t>& changed,
    RobotSystem* system, bool tolerate_errors, std::vector<RuntimeOperationError>& tolerated) {
  // A paused pass runs nothing and is not counted, but still answers with the earliest due time.
  if (paused_) {
    return ScheduleOutcome{.next_due = earliest_due(eligible), .ran = {}, .overruns = {}, .tolerated = {}};
  }
  ++pass_count_;
  // One reading for the whole pass: a task that becomes due while an earlier
  // one runs waits for the next pass.
  const double now = platform::monotonic_seconds();
  ScheduleOutcome outcome;
  // By index: entries_ is not touched by the tasks (the robot system hands
  // them a stand-in scheduler), but an index stays valid either way.
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    // A copy, so the name stays valid through the calls below whatever happens to the entry.
    const std::string task = entries_[index].task;
    if (!eligible.contains(task)) {
      continue;
    }
    const auto changed_generation = changed.find(task);
    // A wake-up that comes early by no more than the tolerance still counts as due, which avoids
    // an extra pass for a tiny remainder.
    const bool due = entries_[index].next_due <= now + kRuntimeDueToleranceSeconds;
    if (!due && changed_generation == changed.end()) {
      continue;
    }
    outcome.ran.push_back(task);
    const double start = platform::monotonic_seconds();
    if (changed_generation != changed.end()) {
      // Recorded before the run and with the value read before the pass. If the number moves from
      // 5 to 6 while the task runs, 5 is on record and the next pass sees 6 as new. A failing run
      // does not undo the record.
      recorded_generations_[task] = changed_generation->second;
    }
    const auto installed = installed_.find(task);
    if (installed == installed_.end()) {
      throw InvariantFailure("scheduled task should reference an installed task");
    }
    RuntimeTask& runtime_task = *installed->second;
    std::optional<SourceId> source;
    if (const auto bound = task_sources_.find(task); bound != task_sources_.end()) {
      source = bound->second;
    }

    auto result = run_task(task, runtime_task, std::move(source), system);
    std::optional<RuntimeOperationError> held;
    if (!result) {
      // A tolerance check that throws tolerates nothing: its failure replaces
      // the run's error.
      auto asked = contained<bool>(task, [&] { return runtime_task.tolerate_error(result); });
      if (!asked) result = std::unexpected(std::move(asked.error()));
      const bool tolerates = asked.value_or(false);
      if (result) {
        // The task turned its failure into success.
      } else if (tolerates && tolerate_errors) {
        tolerated.push_back(std::move(result.error()));
      } else {
        // Held back instead of returned, so that the due time below still moves on and the failed
        // task is not due again immediately.
        held.emplace(std::move(result.error()));
      }
    }

    const double end = platform::monotonic_seconds();
    const double elapsed = end - start;
    ScheduleEntry& entry = entries_[index];
    // From the end of this run, whatever the previous due time: a late task
    // runs once, it does not catch up on the periods it missed.
    entry.next_due = end + entry.period;
    // A run that takes exactly its period is no overrun.
    if (elapsed > entry.period) {
      outcome.overruns.push_back(
          OverrunRecord{.task = task, .elapsed = elapsed, .period = entry.period, .finished_at = end});
    }
    // The entries after this one were not reached and keep their due times, so those that were due
    // still are in the next pass.
    if (held) {
      return std::unexpected(std::move(*held));
    }
  }
  // Taken after the loop, so it reflects the due times just moved.
  outcome.next_due = earliest_due(eligible);
  return outcome;
}

std::expected<void, RuntimeOperationError> RuntimeScheduler::run_task(const std::string& name,
                                                                      RuntimeTask& task,
                                                                      std::optional<SourceId> source,
                                                                      RobotSystem* system) {
  const RuntimeTaskContext context{.source = std::move(source), .system = system};
  return contained(name, [&] { return task.run(context); });
}

// Calls each task of the source in task_order_, even after one has failed, so a failed stop does
// not keep the others from being stopped. Only the first error is returned: if the second and
// third of three tasks fail, the caller gets the second's.
template <class Call>
std::expected<void, RuntimeOperationError> RuntimeScheduler::for_source_tasks(const SourceId& source,
                                                                              RobotSystem* system,
                                                                              Call call) {
  std::optional<RuntimeOperationError> first;
  for (const std::string& task : task_order_) {
    const auto bound = task_sources_.find(task);
    if (bound == task_sources_.end() || bound->second != source) {
      continue;
    }
    const auto installed = installed_.find(task);
    if (installed == installed_.end()) {
      // Thrown outside the containment, so it leaves the loop at once and later tasks are not
      // called.
      throw InvariantFailure("task source should reference an installed task");
    }
    const RuntimeTaskContext context{.source = source, .system = system};
    auto result = contained(task, [&] { return call(*installed->second, context); });
    if (!result && !first) {
      first.emplace(std::move(result.error()));
    }
  }
  if (first) {
    return std::unexpected(std::move(*first));
  }
  return {};
}

std::expected<void, RuntimeOperationError> RuntimeScheduler::start_source_tasks(const SourceId& source,
                                                                                RobotSystem* system) {
  return for_source_tasks(source, system, [](RuntimeTask& task, const RuntimeTaskContext& context) {
    return task.start(context);
  });
}

std::expected<void, RuntimeOperationError> RuntimeScheduler::stop_source_tasks(const SourceId& source,
                                                                               RobotSystem* system) {
  // Stopping follows the same order as starting, not the reverse.
  return for_source_tasks(source, system, [](RuntimeTask& task, const RuntimeTaskContext& context) {
    return task.stop(context);
  });
}

// Looks at scheduled entries only, so a source whose tasks have no entry answers false. It records
// nothing, so the answer can be asked for repeatedly.
bool RuntimeScheduler::tasks_changed(const SourceId& source) const {
  return std::ranges::any_of(entries_, [&](const ScheduleEntry& entry) {
    const auto bound = task_sources_.find(entry.task);
    if (bound == task_sources_.end() || bound->second != source) {
      return false;
    }
    const auto installed = installed_.find(entry.task);
    return installed != installed_.end() && generation_changed(entry.task, *installed->second);
  });
}

// Gives none when no eligible task has an entry. The total order keeps a NaN from blocking the
// search: a positive NaN sorts last, so NaN and 5.0 give 5.0, and NaN comes out only when nothing
// smaller is there.
std::optional<double> RuntimeScheduler::earliest_due(const RuntimeTaskLabelSet& eligible) const {
  std::optional<double> earliest;
  for (const ScheduleEntry& entry : entries_) {
    if (eligible.contains(entry.task) &&
        (!earliest || total_order_key(entry.next_due) < total_order_key(*earliest))) {
      earliest = entry.next_due;
    }
  }
  return earliest;
}

std::uint64_t RuntimeScheduler::recorded_generation(const std::string& task) const {
  const auto recorded = recorded_generations_.find(task);
  return recorded == recorded_generations_.end() ? 0 : recorded->second;
}

bool RuntimeScheduler::has_entry(const std::string& task) const {
  return std::ranges::any_of(entries_, [&](const ScheduleEntry& entry) { return entry.task == task; });
}

bool RuntimeScheduler::generation_changed(const std::string& task, const RuntimeTask& runtime_task) const {
  const std::optional<std::uint64_t> generation = read_generation(task, runtime_task);
  return generation && *generation != recorded_generation(task);
}

// An exception from the task reads as no answer, which both callers treat as unchanged.
std::optional<std::uint64_t> RuntimeScheduler::read_generation(const std::string& task,
                                                               const RuntimeTask& runtime_task) {
  auto generation = contained<std::uint64_t>(task, [&] { return runtime_task.generation(); });
  if (!generation) return std::nullopt;
  return *generation;
}

}  // namespace movra
