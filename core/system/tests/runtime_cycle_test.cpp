// One runtime cycle: preparation, due tasks, overrun reports, strictness and
// the next due time.
#include "core/system/execution/runtime_cycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/system/connection_events.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "core/system/tests/lifecycle_fixture.hpp"

namespace movra::testing {
namespace {

using runtime_cycle::prepare_cycle;
using runtime_cycle::run_cycle;
using runtime_cycle::tick;

// Drives whole runtime cycles over a started system, on a clock that begins at 50 seconds and
// moves only when a test or a fake task advances it. A cycle runs the due tasks of the requested
// sources and returns its number, the count of tasks run and the next due time, while overruns go
// out as diagnostic events through the hub. Preparation refuses a system in which nothing is
// started or recovering, so the tests start their sources first. The class picks the overrun
// events out of those the hub retains.
class RuntimeCycleTest : public LifecycleTest {
 protected:
  std::vector<DiagnosticEvent> overruns() const {
    std::vector<DiagnosticEvent> out;
    // Other events may be retained as well, so only those with the overrun code are copied out.
    for (const auto& sample : hub.retained_events()) {
      if (sample->value->code == "runtime_overrun") out.push_back(*sample->value);
    }
    return out;
  }

  InstalledManualClock clock{50.0};
};

TEST_F(RuntimeCycleTest, NothingStartedIsNotStartedAndAnEmptyTickHasNoNextDue) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  // Building starts nothing, so preparation is refused even though the source exists.
  auto prepared = prepare_cycle(sys(), ids({"a"}));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "robot system is not started");

  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  // Only a is started, so a request for b finds nothing to run. That is a success with no next due
  // time, and it is cycle 1 because the refused preparation above was not counted.
  auto ran = tick(sys(), ids({"b"}), true, true);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->cycle, 1U);
  EXPECT_EQ(ran->tasks_run, 0U);
  EXPECT_FALSE(ran->has_next_due);
  EXPECT_FALSE(ran->next_due.has_value());
}

TEST_F(RuntimeCycleTest, DueTasksOfTheRequestRunAndOverrunsAreReported) {
  // The last argument gives both tasks a period of 0.5 seconds, which the run times below are
  // measured against.
  build({{"a", {"a"}}, {"b", {"b"}}}, {}, 0.5);
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a", "b"})).has_value());
  tasks["task.a"].on_run =
      [this](const RuntimeTaskContext& context) -> std::expected<void, RuntimeOperationError> {
    // The task sees the placeholder while it runs.
    EXPECT_TRUE(context.system->scheduler().installed().empty());
    clock->advance(0.5);
    return {};
  };
  tasks["task.b"].on_run = [this](const RuntimeTaskContext&) -> std::expected<void, RuntimeOperationError> {
    clock->advance(0.75);
    return {};
  };

  auto ran = run_cycle(sys(), ids({"b", "a"}));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->tasks_run, 2U);
  ASSERT_TRUE(ran->has_next_due);
  // The first task runs from 50.0 to 50.5 and is due one period later, at 51.0. The second ends at
  // 51.25 and is due at 51.75, so the earlier 51.0 is returned.
  EXPECT_DOUBLE_EQ(*ran->next_due, 50.5 + 0.5);
  // The installed tasks are back once the cycle ends; during a run the system holds an empty
  // placeholder instead.
  EXPECT_EQ(sys().scheduler().installed().size(), 2U);

  // Exactly its period is no overrun; longer is one warning.
  const auto reported = overruns();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].level, DiagnosticLevel::Warning);
  EXPECT_EQ(reported[0].message, "runtime task exceeded its period");
  EXPECT_EQ(reported[0].fields.at("task"), "task.b");
  EXPECT_DOUBLE_EQ(reported[0].fields.at("elapsed").get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(reported[0].fields.at("period").get<double>(), 0.5);
  // The event carries the time the run ended: 50.0 + 0.5 + 0.75.
  EXPECT_EQ(reported[0].source_time, 51.25);
}

TEST_F(RuntimeCycleTest, StrictTickFailsOnAToleratedErrorUnlessItsSourceJustLostItsConnection) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  tasks["task.a"].on_run = [](const RuntimeTaskContext&) -> std::expected<void, RuntimeOperationError> {
    return std::unexpected(RuntimeOperationError(
        RuntimeOperationError::Device{.source = "a", .error = DeviceRuntimeError("gone")}));
  };
  // The task accepts its own error, so the strict flag, the last argument of tick, decides whether
  // the error reaches the caller.
  tasks["task.a"].on_tolerate = [](std::expected<void, RuntimeOperationError>&) { return true; };

  auto loose = tick(sys(), ids({"a"}), true, false);
  ASSERT_TRUE(loose.has_value());

  // Makes the task due again; without a run there would be no error for the strict tick to return.
  clock->advance(1.0);
  auto strict = tick(sys(), ids({"a"}), true, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "runtime update failed: runtime operation failed for a: gone");

  // The same error while the tick finds the device's transport gone.
  clock->advance(1.0);
  // The driver reports the lost link within the same tick. That accounts for the task's error, so
  // even a strict tick succeeds.
  scripts["a"]->transport_failures.emplace_back("link lost");
  auto lost = tick(sys(), ids({"a"}), true, true);
  ASSERT_TRUE(lost.has_value());
  // The attempt is in flight: the next cycle comes within the poll interval.
  ASSERT_TRUE(lost->has_next_due);
  // The small addend absorbs floating-point rounding in the sum.
  EXPECT_LE(*lost->next_due, clock->monotonic_seconds() + recovery::kInFlightPollSeconds + 1e-9);
  // Three ticks give cycle 3, so the strict tick that failed was counted too.
  EXPECT_EQ(lost->cycle, 3U);

  // Recovering, not started: it still cycles.
  EXPECT_TRUE(prepare_cycle(sys(), ids({"a"})).has_value());
}

TEST_F(RuntimeCycleTest, ATaskReportsADiagnosticThroughItsSystemsHub) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  tasks["task.a"].on_run =
      [](const RuntimeTaskContext& context) -> std::expected<void, RuntimeOperationError> {
    // The context carries the system, so a task can report without holding a hub of its own.
    return RobotSystem::report_runtime_diagnostic(
        context, DiagnosticEvent::create(DiagnosticLevel::Warning, "retargeting_failed", "no solution", 2.5,
                                         context.source->text(), {}));
  };
  ASSERT_TRUE(tick(sys(), ids({"a"}), true, true).has_value());
  std::vector<DiagnosticEvent> reported;
  for (const auto& sample : hub.retained_events()) {
    if (sample->value->code == "retargeting_failed") reported.push_back(*sample->value);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].source, "a");

  // A context without a system is the caller's broken invariant.
  EXPECT_THROW((void)RobotSystem::report_runtime_diagnostic(
                   RuntimeTaskContext{},
                   DiagnosticEvent::create(DiagnosticLevel::Info, "x", "y", std::nullopt, std::nullopt, {})),
               InvariantFailure);
}

}  // namespace
}  // namespace movra::testing
