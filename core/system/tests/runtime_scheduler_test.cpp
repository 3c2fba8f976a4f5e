// The runtime scheduler, on a clock that moves only when the test moves it.

#include "core/system/execution/runtime_scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/testing/fake_driver.hpp"
#include "core/system/testing/fake_task.hpp"
#include "core/system/testing/manual_clock.hpp"

namespace movra {
namespace {

using testing::FakeRuntimeTask;
using testing::FakeTaskSet;
using testing::InstalledManualClock;
using testing::source_id;

using Result = std::expected<void, RuntimeOperationError>;

// Exercises the runtime scheduler on its own, with fake tasks. A scheduler is created from the
// order, task and source tables of a FakeTaskSet. refresh then gives the tasks of the started
// sources their entries, eligible_tasks picks those of the requested sources, and run_due runs
// what is due and returns the runs, overruns, tolerated errors and next due time. Without a
// refresh a task has no entry to be run from. Task failures and exceptions come back as error
// values, while tables that disagree throw an InvariantFailure. The function below builds the
// rejection used as a scripted failure.
Result rejected(std::string text) {
  return std::unexpected(RuntimeOperationError::Rejected{std::move(text)});
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Hands over the tables as they stand, so a test adds its tasks before calling this.
  RuntimeScheduler build() { return RuntimeScheduler::create(tasks.order, tasks.installed, tasks.sources); }

  // A run step that takes `seconds` on the test clock.
  FakeRuntimeTask::Step taking(double seconds, Result result = {}) {
    // The values are captured by copy because the step is run long after this call has returned.
    // Moving the clock inside the run is what gives the run its length.
    return [this, seconds, result](const RuntimeTaskContext&) {
      clock->advance(seconds);
      return result;
    };
  }

  // Does one pass over the due tasks of the given sources and returns their labels in run order. A
  // failed pass is recorded as a test failure and gives an empty list, so this fits only passes
  // that are meant to succeed.
  std::vector<std::string> ran(RuntimeScheduler& scheduler, const RuntimeSourceSet& sources,
                               bool tolerate = true) {
    auto outcome = scheduler.run_due(scheduler.eligible_tasks(sources), nullptr, tolerate);
    // The streamed text is evaluated only when the check fails, so error() is not read from a good
    // outcome.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    return outcome ? outcome->ran : std::vector<std::string>{};
  }

  InstalledManualClock clock{100.0};
  FakeTaskSet tasks;
  const SourceId left = source_id("left");
  const SourceId right = source_id("right");
  const RuntimeSourceSet both{left, right};
};

// --- periods -----------------------------------------------------------------------

TEST_F(SchedulerTest, AddEntryAcceptsZeroAndRefusesInvalidPeriods) {
  struct Case {
    double period;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0.0, std::nullopt},
      {-0.0, std::nullopt},
      {1.0 / 60.0, std::nullopt},
      {-1.0, "runtime task a.left has an invalid tick period: -1"},
      {-1e-300, std::nullopt},  // still negative: refused (its text is long)
      {std::numeric_limits<double>::quiet_NaN(), "runtime task a.left has an invalid tick period: NaN"},
      {std::numeric_limits<double>::infinity(), "runtime task a.left has an invalid tick period: inf"},
      {-std::numeric_limits<double>::infinity(), "runtime task a.left has an invalid tick period: -inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    // This scheduler has no task tables at all: add_entry takes the label as given and does not
    // look it up.
    RuntimeScheduler scheduler;
    auto added = scheduler.add_entry("a.left", c.period);
    // NaN compares false with everything, so the test for below zero alone would let it through.
    // Minus zero is not below zero and is accepted.
    const bool invalid = std::isnan(c.period) || std::isinf(c.period) || c.period < 0.0;
    ASSERT_EQ(added.has_value(), !invalid);
    if (invalid) {
      // A refused period must leave no entry behind.
      EXPECT_TRUE(scheduler.entries().empty());
      if (c.error) {
        EXPECT_EQ(added.error().message(), *c.error);
      }
      const auto* detail = added.error().get_if<RuntimeScheduleError::InvalidPeriod>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->task, "a.left");
    } else {
      // A new entry is due at once.
      ASSERT_EQ(scheduler.entries().size(), 1u);
      EXPECT_EQ(scheduler.entries()[0], (ScheduleEntry{"a.left", c.period, 100.0}));
    }
  }
}

TEST_F(SchedulerTest, ZeroPeriodRunsEveryPassAndAnyMeasurableRunOverruns) {
  auto& task = tasks.add("a", left, 0.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());

  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"a.left"});
  // The clock has not moved, yet the task runs again: with a period of zero its next due time is
  // the end of its last run, still 100.
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"a.left"});

  // A run of 0.001 seconds is longer than a period of zero, so it is reported as an overrun.
  task.on_run = taking(0.001);
  auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->overruns.size(), 1u);
  EXPECT_EQ(outcome->overruns[0].task, "a.left");
  EXPECT_EQ(outcome->overruns[0].period, 0.0);
  // Two passes through the helper and the one just made.
  EXPECT_EQ(task.runs(), 3);
}

// --- timing ------------------------------------------------------------------------

TEST_F(SchedulerTest, OverrunOnlyWhenARunTakesLongerThanItsPeriod) {
  struct Case {
    double duration;
    bool overrun;
  };
  // The middle case is the boundary: a run of exactly one period is no overrun.
  const Case cases[] = {{0.5, false}, {1.0, false}, {1.25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    // The previous case moved the shared clock, and the expected end times below count from 100.
    clock->set(100.0);
    FakeTaskSet set;
    set.add("a", left, 1.0).on_run = taking(c.duration);
    auto scheduler = RuntimeScheduler::create(set.order, set.installed, set.sources);
    ASSERT_TRUE(scheduler.refresh({left}).has_value());
    auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
    ASSERT_TRUE(outcome.has_value());
    if (c.overrun) {
      ASSERT_EQ(outcome->overruns.size(), 1u);
      // The last field is the end of the run, 101.25 for the run of 1.25 seconds.
      EXPECT_EQ(outcome->overruns[0], (OverrunRecord{"a.left", c.duration, 1.0, 100.0 + c.duration}));
    } else {
      EXPECT_TRUE(outcome->overruns.empty());
    }
  }
}

TEST_F(SchedulerTest, ALateTaskRunsOnceAndIsDueOnePeriodAfterItsRunEnded) {
  auto& task = tasks.add("a", left, 1.0);
  // The run lasts from 100 to 102.5, well past its period.
  task.on_run = taking(2.5);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());

  auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->ran, std::vector<std::string>{"a.left"});
  ASSERT_EQ(outcome->overruns.size(), 1u);
  EXPECT_EQ(outcome->overruns[0], (OverrunRecord{"a.left", 2.5, 1.0, 102.5}));
  // One period is added to the end of the run, 102.5 + 1.0, and not to the old due time.
  EXPECT_EQ(outcome->next_due, 103.5);
  EXPECT_EQ(scheduler.entries()[0].next_due, 103.5);

  // The missed periods are not made up.
  task.on_run = nullptr;
  EXPECT_TRUE(ran(scheduler, {left}).empty());
  // Counted in steps from 100 the task would be due at 103. Counted from the end of its run it
  // still has half a second to wait.
  clock->set(103.0);
  EXPECT_TRUE(ran(scheduler, {left}).empty());
  clock->set(103.5);
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"a.left"});
  EXPECT_EQ(task.runs(), 2);
}

TEST_F(SchedulerTest, DueMeansAtMostNowPlusAPicosecond) {
  tasks.add("a", left, 1.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  ASSERT_EQ(ran(scheduler, {left}).size(), 1u);  // next due 101
  // A nanosecond early lies outside the margin of 1e-12, so the task has to wait.
  clock->set(101.0 - 1e-9);
  EXPECT_TRUE(ran(scheduler, {left}).empty());
  // A tenth of a picosecond early lies inside the margin. Doubles near 101 are about 1.4e-14
  // apart, so this is still a different value from 101.0 and the margin is really tested.
  clock->set(101.0 - 1e-13);
  EXPECT_EQ(ran(scheduler, {left}).size(), 1u);
}

TEST_F(SchedulerTest, ATaskThatBecomesDueDuringThePassWaitsForTheNextPass) {
  auto& first = tasks.add("a", left, 1.0);
  auto& second = tasks.add("b", left, 1.0);
  // This run ends at 100.5, which moves b's next due time to 101.5 and apart from a's at 101.
  second.on_run = taking(0.5);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  ASSERT_EQ(ran(scheduler, {left}).size(), 2u);  // a due at 101, b at 101.5

  clock->set(101.0);
  first.on_run = taking(1.0);  // b becomes due while a runs
  // The run of a lasts from 101 to 102 and passes b's due time of 101.5, but what is due was
  // settled when the pass began. The next pass, at 102, runs b alone, since a is now due at 103.
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"a.left"});
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"b.left"});
}

// --- order and eligibility ---------------------------------------------------------

TEST_F(SchedulerTest, DueTasksRunInTheOrderTheirEntriesWereCreated) {
  tasks.add("c", left, 1.0);
  tasks.add("a", right, 1.0);
  tasks.add("b", left, 1.0);
  auto scheduler = build();

  // One refresh adds in build order; a later refresh appends.
  ASSERT_TRUE(scheduler.refresh({right}).has_value());
  // a.right keeps the entry it got from the first refresh, and c.left and b.left follow in the
  // order they were added. Runs therefore follow neither the labels' alphabet nor the build order
  // across refreshes.
  ASSERT_TRUE(scheduler.refresh(both).has_value());
  EXPECT_EQ(ran(scheduler, both), (std::vector<std::string>{"a.right", "c.left", "b.left"}));
  EXPECT_EQ(*tasks.journal, (std::vector<std::string>{"run a.right", "run c.left", "run b.left"}));
  // Two refreshes and three runs still make one pass, because only passes are counted.
  EXPECT_EQ(scheduler.pass_count(), 1u);
}

TEST_F(SchedulerTest, TasksOfOtherSourcesNeverRunEvenWhenDue) {
  tasks.add("a", left, 1.0);
  tasks.add("a", right, 1.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh(both).has_value());

  // The same task name under two sources gives two labels, so the source decides which one is
  // eligible.
  EXPECT_EQ(scheduler.eligible_tasks({right}), RuntimeTaskLabelSet{"a.right"});
  auto outcome = scheduler.run_due(scheduler.eligible_tasks({right}), nullptr, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->ran, std::vector<std::string>{"a.right"});
  EXPECT_EQ(tasks["a.left"].runs(), 0);
  // The next due time is that of the eligible tasks only: a.left is still due now.
  EXPECT_EQ(outcome->next_due, 101.0);
  // a.left has not run, so it keeps the due time of 100 it was given by the refresh.
  EXPECT_EQ(scheduler.earliest_due(scheduler.eligible_tasks({left})), 100.0);
  // An empty selection gives no due time at all rather than some default time.
  EXPECT_EQ(scheduler.earliest_due({}), std::nullopt);
}

TEST_F(SchedulerTest, ThePassHandsEachTaskItsSourceAndTheSystem) {
  auto& task = tasks.add("a", right, 1.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({right}).has_value());
  // Only the address matters. As it is not null, a pass that lost the pointer on the way to the
  // task would be noticed.
  int stand_in = 0;
  auto* system = reinterpret_cast<RobotSystem*>(&stand_in);  // passed through, never used
  ASSERT_TRUE(scheduler.run_due(scheduler.eligible_tasks({right}), system, false).has_value());
  EXPECT_EQ(task.last_context().source, right);
  EXPECT_EQ(task.last_context().system, system);
}

// --- refresh and pausing -----------------------------------------------------------

TEST_F(SchedulerTest, RefreshFollowsTheStartedSourcesAndPausesWithoutAny) {
  tasks.add("a", left, 1.0);
  tasks.add("b", right, 2.0);
  auto scheduler = build();
  // A new scheduler has no entries but is not paused; below, the refresh with no sources is what
  // pauses it.
  EXPECT_FALSE(scheduler.paused());

  ASSERT_TRUE(scheduler.refresh(both).has_value());
  ASSERT_EQ(ran(scheduler, both).size(), 2u);
  clock->set(100.5);
  // right stopped: its entry goes, left keeps its due time.
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  // a.left ran at 100 and keeps its due time of 101. Had the refresh created the entry anew, it
  // would be due at 100.5.
  EXPECT_EQ(scheduler.entries(), (std::vector<ScheduleEntry>{{"a.left", 1.0, 101.0}}));
  EXPECT_FALSE(scheduler.paused());

  ASSERT_TRUE(scheduler.refresh({}).has_value());
  EXPECT_TRUE(scheduler.paused());
  EXPECT_TRUE(scheduler.entries().empty());

  // A paused pass runs nothing, reports no next due time and is not counted.
  const auto passes = scheduler.pass_count();
  auto outcome = scheduler.run_due(scheduler.eligible_tasks(both), nullptr, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ran.empty());
  EXPECT_EQ(outcome->next_due, std::nullopt);
  EXPECT_EQ(scheduler.pass_count(), passes);

  // Restarted: new entries, due at once.
  ASSERT_TRUE(scheduler.refresh({right}).has_value());
  EXPECT_FALSE(scheduler.paused());
  // b.right was due at 102 before its entry was dropped. The new entry does not remember that and
  // takes the current time, 100.5.
  EXPECT_EQ(scheduler.entries(), (std::vector<ScheduleEntry>{{"b.right", 2.0, 100.5}}));
}

TEST_F(SchedulerTest, APeriodIsReadWhenTheEntryIsCreated) {
  auto& task = tasks.add("a", left, 1.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  task.set_period(5.0);
  // A refresh leaves an existing entry as it is, so the new period goes unnoticed here.
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  EXPECT_EQ(scheduler.entries()[0].period, 1.0);

  // Dropping the entry and adding it again is what makes the scheduler read the new period.
  ASSERT_TRUE(scheduler.refresh({}).has_value());
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  EXPECT_EQ(scheduler.entries()[0].period, 5.0);
}

TEST_F(SchedulerTest, AnInvalidPeriodStopsTheRefreshAndKeepsWhatWasAdded) {
  tasks.add("a", left, 1.0);
  tasks.add("b", left, -2.0);
  tasks.add("c", left, 1.0);
  auto scheduler = build();
  // Pauses the scheduler first, so that the end of the test can tell whether a failed refresh
  // resumes it.
  ASSERT_TRUE(scheduler.refresh({}).has_value());
  ASSERT_TRUE(scheduler.paused());

  auto refreshed = scheduler.refresh({left});
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "runtime task b.left has an invalid tick period: -2");
  // The tasks are taken in order: a got its entry before b was refused, and c was not reached.
  EXPECT_EQ(scheduler.entries().size(), 1u);
  EXPECT_EQ(scheduler.entries()[0].task, "a.left");
  // It stays paused although a.left now has an entry, because a failed refresh does not end the
  // pause.
  EXPECT_TRUE(scheduler.paused());
}

// --- failures and tolerance --------------------------------------------------------

TEST_F(SchedulerTest, AnUntoleratedFailureEndsThePassAfterAdvancingDueTimes) {
  tasks.add("a", left, 1.0);
  tasks.add("b", left, 1.0).on_run = taking(0.25, rejected("glove busy"));
  tasks.add("c", left, 1.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());

  auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "runtime operation rejected: glove busy");
  // The pass itself permits tolerance, so the task was asked, and its refusal is what ended the
  // pass.
  EXPECT_EQ(tasks["b.left"].tolerance_asked(), 1);
  EXPECT_EQ(tasks["c.left"].runs(), 0);
  // a ended at 100 and moves to 101. b failed at 100.25 and still moves to 101.25, so a failing
  // task is not tried again at once. c did not run and keeps its 100.
  EXPECT_EQ(scheduler.entries()[0].next_due, 101.0);
  EXPECT_EQ(scheduler.entries()[1].next_due, 101.25);
  EXPECT_EQ(scheduler.entries()[2].next_due, 100.0);

  // The next pass runs only what is still due.
  tasks["b.left"].on_run = nullptr;
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"c.left"});
}

TEST_F(SchedulerTest, ToleranceDecidesWhetherThePassGoesOn) {
  struct Case {
    const char* name;
    bool answer;          // what tolerate_error says
    bool replace;         // whether it turns the failure into success
    bool pass_tolerates;  // the pass's own flag
    bool pass_goes_on;
    std::size_t tolerated;  // errors collected in the outcome
  };
  // An error is collected only when the task and the pass both tolerate it. A task that turns its
  // result into success lets the pass go on whatever the two flags say, and nothing is collected.
  // For that reason the task must be asked even in a strict pass.
  const Case cases[] = {
      {"task refuses", false, false, true, false, 0},
      {"task and pass tolerate", true, false, true, true, 1},
      {"pass does not tolerate", true, false, false, false, 0},
      {"replaced, pass strict", false, true, false, true, 0},
      {"replaced and tolerated", true, true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskSet set;
    auto& failing = set.add("a", left, 1.0);
    failing.on_run = [](const RuntimeTaskContext&) { return rejected("no frame"); };
    // The result comes in by reference, which is how a task can replace its failure with a
    // success.
    failing.on_tolerate = [c](Result& result) {
      if (c.replace) {
        result = {};
      }
      return c.answer;
    };
    auto& after = set.add("b", left, 1.0);
    auto scheduler = RuntimeScheduler::create(set.order, set.installed, set.sources);
    ASSERT_TRUE(scheduler.refresh({left}).has_value());

    auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, c.pass_tolerates);
    ASSERT_EQ(outcome.has_value(), c.pass_goes_on);
    // The second task is the probe: it runs only when the pass got beyond the failure of the
    // first.
    EXPECT_EQ(after.runs(), c.pass_goes_on ? 1 : 0);
    if (outcome) {
      // A run that failed but was let through still counts as a run.
      EXPECT_EQ(outcome->ran, (std::vector<std::string>{"a.left", "b.left"}));
      ASSERT_EQ(outcome->tolerated.size(), c.tolerated);
      if (c.tolerated > 0) {
        EXPECT_EQ(outcome->tolerated[0].message(), "runtime operation rejected: no frame");
      }
    } else {
      EXPECT_EQ(outcome.error().message(), "runtime operation rejected: no frame");
    }
  }
}

TEST_F(SchedulerTest, ALaterFailureDropsTheToleratedErrors) {
  auto& first = tasks.add("a", left, 1.0);
  first.on_run = [](const RuntimeTaskContext&) { return rejected("first"); };
  first.on_tolerate = [](Result&) { return true; };
  tasks.add("b", left, 1.0).on_run = [](const RuntimeTaskContext&) { return rejected("second"); };
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
  // run_due returns either an outcome or an error, and the tolerated errors live in the outcome.
  // Once the second task fails, only its error comes back.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "runtime operation rejected: second");
}

TEST_F(SchedulerTest, AnExceptionEscapingARunBecomesTaskPanicked) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  // The thrown string object and the literal are different types to a catch clause, so each has
  // its own case. The number stands for payloads without a text, which get a fixed message.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("index out of range"); }, "index out of range"},
      {"internal error", [] { throw InvariantFailure("no entry found for key"); }, "no entry found for key"},
      {"string", [] { throw std::string("bad frame"); }, "bad frame"},
      {"text", [] { throw "bad pose"; }, "bad pose"},
      {"other", [] { throw 42; }, "non-string panic payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set(100.0);
    FakeTaskSet set;
    auto& task = set.add("glove_retargeting", left, 1.0);
    task.on_run = [&c, this](const RuntimeTaskContext&) -> Result {
      // Moves the clock before throwing, so the due time can show that it was counted from the
      // moment the run broke off: 100.5 + 1.0 = 101.5.
      clock->advance(0.5);
      c.raise();
      return {};
    };
    auto scheduler = RuntimeScheduler::create(set.order, set.installed, set.sources);
    ASSERT_TRUE(scheduler.refresh({left}).has_value());

    auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
    ASSERT_FALSE(outcome.has_value());
    const auto* panicked = outcome.error().get_if<RuntimeOperationError::TaskPanicked>();
    ASSERT_NE(panicked, nullptr);
    EXPECT_EQ(panicked->task, "glove_retargeting.left");
    EXPECT_EQ(panicked->message, c.message);
    EXPECT_EQ(outcome.error().message(), "runtime task glove_retargeting.left panicked: " + c.message);
    // The failed run still moved its due time on.
    EXPECT_EQ(scheduler.entries()[0].next_due, 101.5);
  }
}

TEST_F(SchedulerTest, ExceptionsFromToleranceAndGenerationAreContained) {
  auto& a = tasks.add("a", left, 1.0);
  auto& b = tasks.add("b", left, 1.0);
  a.on_generation = []() -> std::uint64_t { throw std::runtime_error("generation lost"); };
  // The run has to fail, since tolerance is asked only about an error.
  b.on_run = [](const RuntimeTaskContext&) { return rejected("no frame"); };
  b.on_tolerate = [](Result&) -> bool { throw std::runtime_error("tolerance lost"); };
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());

  // An unreadable generation counts as unchanged.
  EXPECT_FALSE(scheduler.tasks_changed(left));
  EXPECT_TRUE(scheduler.changed_generations(scheduler.eligible_tasks({left})).empty());

  // "a" runs on its period; "b"'s tolerance check fails in place of its run,
  // and tolerates nothing even in a tolerant pass.
  auto outcome = scheduler.run_due(scheduler.eligible_tasks({left}), nullptr, true);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "runtime task b.left panicked: tolerance lost");
  // The broken generation did not keep a from running, because its entry was due anyway.
  EXPECT_EQ(a.runs(), 1);
  EXPECT_EQ(b.tolerance_asked(), 1);
}

// --- generations -------------------------------------------------------------------

TEST_F(SchedulerTest, AChangedGenerationRunsTheTaskOnceEvenWhenNotDue) {
  auto& task = tasks.add("a", left, 10.0);
  tasks.add("b", left, 10.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  // Uses up the first due time. Both tasks are now due at 110 and the clock stays at 100, so a
  // later run can only come from a changed generation.
  ASSERT_EQ(ran(scheduler, {left}).size(), 2u);
  EXPECT_FALSE(scheduler.tasks_changed(left));

  task.set_generation(3);
  EXPECT_TRUE(scheduler.tasks_changed(left));
  // The question is asked per source, so a change in a task of left does not show up under right.
  EXPECT_FALSE(scheduler.tasks_changed(right));
  EXPECT_EQ(scheduler.changed_generations(scheduler.eligible_tasks({left})),
            (std::unordered_map<std::string, std::uint64_t>{{"a.left", 3}}));

  // Only a runs, as b's generation is unchanged. The run records generation 3, which is why the
  // next pass finds nothing to do.
  EXPECT_EQ(ran(scheduler, {left}), std::vector<std::string>{"a.left"});
  EXPECT_EQ(scheduler.recorded_generation("a.left"), 3u);
  EXPECT_FALSE(scheduler.tasks_changed(left));
  EXPECT_TRUE(ran(scheduler, {left}).empty());
}

TEST_F(SchedulerTest, GenerationsOfUnscheduledOrIneligibleTasksAreLeftAlone) {
  auto& task = tasks.add("a", left, 10.0);
  auto scheduler = build();
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  ASSERT_EQ(ran(scheduler, {left}).size(), 1u);

  task.set_generation(1);
  EXPECT_TRUE(ran(scheduler, {right}).empty());  // not eligible: nothing recorded
  EXPECT_EQ(scheduler.recorded_generation("a.left"), 0u);
  // The change is still waiting after the pass for right, so the first pass in which the task is
  // eligible picks it up.
  EXPECT_EQ(ran(scheduler, {left}).size(), 1u);
  EXPECT_EQ(scheduler.recorded_generation("a.left"), 1u);

  // The record survives the entry; a task without an entry is never "changed".
  ASSERT_TRUE(scheduler.refresh({right}).has_value());
  task.set_generation(2);
  EXPECT_FALSE(scheduler.tasks_changed(left));
  EXPECT_EQ(scheduler.recorded_generation("a.left"), 1u);
  ASSERT_TRUE(scheduler.refresh({left}).has_value());
  // The new entry is compared with the recorded 1 while the task stands at 2, so a change made
  // while it was off the schedule is noticed.
  EXPECT_TRUE(scheduler.tasks_changed(left));
}

// --- start and stop ----------------------------------------------------------------

TEST_F(SchedulerTest, StartAndStopCallEveryTaskOfTheSourceAndReturnTheFirstError) {
  auto& a = tasks.add("a", left, 1.0);
  tasks.add("x", right, 1.0);
  auto& b = tasks.add("b", left, 1.0);
  auto& c = tasks.add("c", left, 1.0);
  // The first failure is a returned error and the second an exception, so both kinds are shown not
  // to cut the loop short.
  a.on_start = [](const RuntimeTaskContext&) { return rejected("a refused"); };
  b.on_start = [](const RuntimeTaskContext&) -> Result { throw std::runtime_error("b broke"); };
  c.on_start = [](const RuntimeTaskContext&) { return rejected("c refused"); };
  b.on_stop = [](const RuntimeTaskContext&) -> Result { throw std::runtime_error("b broke"); };
  c.on_stop = [](const RuntimeTaskContext&) { return rejected("c refused"); };
  auto scheduler = build();

  // No refresh came before this: starting and stopping go by the source table and need no entries.
  auto started = scheduler.start_source_tasks(left, nullptr);
  ASSERT_FALSE(started.has_value());
  // The three tasks of left each fail to start. The first error in task order is returned, and the
  // others show only in the journal.
  EXPECT_EQ(started.error().message(), "runtime operation rejected: a refused");

  auto stopped = scheduler.stop_source_tasks(left, nullptr);
  ASSERT_FALSE(stopped.has_value());
  // The stop of a succeeds, so the first error is the exception from b, turned into a panic error
  // that names the task.
  EXPECT_EQ(stopped.error().message(), "runtime task b.left panicked: b broke");

  // x.right was added between a and b but is absent, since it belongs to the other source.
  EXPECT_EQ(*tasks.journal, (std::vector<std::string>{"start a.left", "start b.left", "start c.left",
                                                      "stop a.left", "stop b.left", "stop c.left"}));
  EXPECT_TRUE(scheduler.start_source_tasks(right, nullptr).has_value());
  EXPECT_EQ(tasks.journal->back(), "start x.right");
}

// --- tables that disagree ----------------------------------------------------------

TEST_F(SchedulerTest, TablesThatDisagreeAreInternalErrors) {
  struct Case {
    const char* text;
    std::function<void(RuntimeScheduler&)> call;
  };
  // Each call meets the missing task at a different lookup and so ends with its own text. Unlike
  // an InvariantFailure thrown inside a task's run, these are not turned into task errors but
  // reach the caller.
  const Case cases[] = {
      {"no entry found for key", [&](RuntimeScheduler& s) { (void)s.refresh({left}); }},
      {"task source should reference an installed task",
       [&](RuntimeScheduler& s) { (void)s.start_source_tasks(left, nullptr); }},
      {"scheduled task should reference an installed task",
       [&](RuntimeScheduler& s) {
         // Adding the entry succeeds because the label is not checked there. The mismatch surfaces
         // only when the pass looks for the task to run.
         ASSERT_TRUE(s.add_entry("ghost.left", 1.0).has_value());
         (void)s.run_due({"ghost.left"}, nullptr, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Bound to a source but never installed.
    auto scheduler = RuntimeScheduler::create({"ghost.left"}, {}, {{"ghost.left", left}});
    try {
      c.call(scheduler);
      // Reached only when the call returned normally, which would mean that the mismatch went
      // unnoticed.
      ADD_FAILURE() << "expected an internal error";
    } catch (const InvariantFailure& failure) {
      EXPECT_STREQ(failure.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace movra
