#pragma once
// A scriptable runtime task for tests: its name, period and generation can
// be changed between passes, and its run, start, stop and error tolerance are
// callables the test provides. Every call is logged into a journal that may
// be shared by several tasks, so the order across tasks can be checked.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors/runtime_operation_error.hpp"
#include "core/ids/ids.hpp"
#include "core/system/execution/runtime_task.hpp"

namespace movra::testing {

using TaskJournal = std::vector<std::string>;

class FakeRuntimeTask final : public RuntimeTask {
 public:
  using Step = std::function<std::expected<void, RuntimeOperationError>(const RuntimeTaskContext&)>;
  using Tolerance = std::function<bool(std::expected<void, RuntimeOperationError>&)>;

  FakeRuntimeTask(std::string name, double period,
                  std::shared_ptr<TaskJournal> journal = std::make_shared<TaskJournal>());
  ~FakeRuntimeTask() override;

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] double tick_period() const override;
  [[nodiscard]] std::uint64_t generation() const override;

  // Journal entries read "{verb} {name}.{source}" ("run glove_retargeting.left").
  std::expected<void, RuntimeOperationError> run(const RuntimeTaskContext& context) override;
  std::expected<void, RuntimeOperationError> start(const RuntimeTaskContext& context) override;
  std::expected<void, RuntimeOperationError> stop(const RuntimeTaskContext& context) override;
  bool tolerate_error(std::expected<void, RuntimeOperationError>& result) override;

  void set_period(double period) { period_ = period; }
  void set_generation(std::uint64_t generation) { generation_ = generation; }

  [[nodiscard]] int runs() const noexcept { return runs_; }
  [[nodiscard]] int tolerance_asked() const noexcept { return tolerance_asked_; }
  [[nodiscard]] const RuntimeTaskContext& last_context() const noexcept { return last_context_; }
  [[nodiscard]] const std::shared_ptr<TaskJournal>& journal() const noexcept { return journal_; }

  // Left empty, a step succeeds.
  Step on_run;
  Step on_start;
  Step on_stop;
  Tolerance on_tolerate;
  // Set, it answers generation() in place of the stored value.
  std::function<std::uint64_t()> on_generation;

 private:
  std::expected<void, RuntimeOperationError> step(const char* verb, const Step& action,
                                                  const RuntimeTaskContext& context);

  std::string name_;
  double period_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<TaskJournal> journal_;
  int runs_ = 0;
  int tolerance_asked_ = 0;
  RuntimeTaskContext last_context_;
};

// A task set as the system build hands it to the scheduler: labels in build
// order, the tasks by label and their sources.
struct FakeTaskSet {
  std::shared_ptr<TaskJournal> journal = std::make_shared<TaskJournal>();
  std::vector<std::string> order;
  std::unordered_map<std::string, std::shared_ptr<RuntimeTask>> installed;
  std::unordered_map<std::string, SourceId> sources;
  std::unordered_map<std::string, std::shared_ptr<FakeRuntimeTask>> tasks;

  // Adds the task `name` bound to `source`, labelled "{name}.{source}".
  FakeRuntimeTask& add(const std::string& name, const SourceId& source, double period);

  FakeRuntimeTask& operator[](const std::string& label) { return *tasks.at(label); }
};

}  // namespace movra::testing
