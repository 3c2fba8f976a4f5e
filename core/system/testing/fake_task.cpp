// The fake task's bodies, compiled once for every test program that links
// the testing library rather than in each test file.

#include "core/system/testing/fake_task.hpp"

namespace movra::testing {

FakeRuntimeTask::FakeRuntimeTask(std::string name, double period, std::shared_ptr<TaskJournal> journal)
    : name_(std::move(name)), period_(period), journal_(std::move(journal)) {}
FakeRuntimeTask::~FakeRuntimeTask() = default;

std::string FakeRuntimeTask::name() const { return name_; }
double FakeRuntimeTask::tick_period() const { return period_; }
// The callable is asked again on every call, so while it is set a value given to set_generation()
// does not show.
std::uint64_t FakeRuntimeTask::generation() const { return on_generation ? on_generation() : generation_; }

// The count and the context are stored before on_run is called, so a script sees its own run
// counted and a failing run still counts.
std::expected<void, RuntimeOperationError> FakeRuntimeTask::run(const RuntimeTaskContext& context) {
  ++runs_;
  last_context_ = context;
  return step("run", on_run, context);
}
std::expected<void, RuntimeOperationError> FakeRuntimeTask::start(const RuntimeTaskContext& context) {
  return step("start", on_start, context);
}
std::expected<void, RuntimeOperationError> FakeRuntimeTask::stop(const RuntimeTaskContext& context) {
  return step("stop", on_stop, context);
}
// Counted but not journalled. The callable gets the result by reference and may rewrite it; with
// none set, no error is tolerated.
bool FakeRuntimeTask::tolerate_error(std::expected<void, RuntimeOperationError>& result) {
  ++tolerance_asked_;
  return on_tolerate ? on_tolerate(result) : false;
}

std::expected<void, RuntimeOperationError> FakeRuntimeTask::step(const char* verb, const Step& action,
                                                                 const RuntimeTaskContext& context) {
  // Logged before the action runs, so a step that fails or throws still leaves its entry. Without
  // a source, a task named "task" logs "run task.-".
  journal_->push_back(std::string(verb) + " " + name_ + "." +
                      (context.source ? context.source->text() : "-"));
  return action ? action(context) : std::expected<void, RuntimeOperationError>{};
}

// Both maps hold the same object, so scripting the returned reference changes what runs through
// `installed`. Labels should be unique: a repeated one replaces the map entries but is appended to
// `order` again.
FakeRuntimeTask& FakeTaskSet::add(const std::string& name, const SourceId& source, double period) {
  auto task = std::make_shared<FakeRuntimeTask>(name, period, journal);
  const std::string label = name + "." + source.text();
  order.push_back(label);
  installed.insert_or_assign(label, task);
  sources.insert_or_assign(label, source);
  tasks.insert_or_assign(label, task);
  return *task;
}

}  // namespace movra::testing
