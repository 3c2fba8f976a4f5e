// Single updates, their tokens, the wait for the next due cycle and stop
// requests without a runner.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sdk_runtime/drive_support.hpp"
#include "core/sdk_runtime/testing/runtime_access.hpp"
#include "core/sdk_runtime/tests/drive_fixture.hpp"

namespace movra::testing {
namespace {

using UpdatesTest = DriveTest;

TEST_F(UpdatesTest, TokensCountUpAndSkipZeroOnWrapAround) {
  build_started();
  auto first = runtime->update();
  auto second = runtime->update();
  ASSERT_TRUE(first && second);
  // Compared with the first token and not with a fixed number, because the start before it moves
  // the same generation.
  EXPECT_EQ(second->token, first->token + 1);
  EXPECT_EQ(second->cycle, first->cycle + 1);

  // One below the maximum, so the next update is given 2^64-1 and the one after it 1. The step
  // over 0 matters because a wait refuses token 0 outright.
  under_lock([](RuntimeGuard& g) { SdkRuntimeAccess::set_generation(g.update_state(), UINT64_MAX - 1); });
  auto last = runtime->update();
  auto wrapped = runtime->update();
  ASSERT_TRUE(last && wrapped);
  EXPECT_EQ(last->token, UINT64_MAX);
  EXPECT_EQ(wrapped->token, 1u);

  // An invalidation wraps the same way.
  under_lock([](RuntimeGuard& g) {
    // Set to the maximum itself, so the single advance inside invalidate() has to wrap. The
    // pending update it must drop is the one left by the last update above.
    SdkRuntimeAccess::set_generation(g.update_state(), UINT64_MAX);
    g.update_state().invalidate();
    EXPECT_EQ(g.update_state().generation(), 1u);
    EXPECT_FALSE(g.update_state().pending);
  });
}

TEST_F(UpdatesTest, AnUpdateRunsTheDueTasksAndReportsTheNextDueTime) {
  build_started();
  auto outcome = runtime->update();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->tasks_run, 2u);
  EXPECT_TRUE(outcome->has_next_due);
  // Nothing is due again before the clock moves.
  auto again = runtime->update();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tasks_run, 0u);
}

TEST_F(UpdatesTest, AFailedUpdateRecordsNothing) {
  // The generation advances only after a cycle has succeeded, so a refused update leaves it at 0
  // and no token is used up.
  build();  // not started
  auto outcome = runtime->update();
  EXPECT_EQ(text(outcome), "robot system is not started");
  under_lock([](RuntimeGuard& g) {
    EXPECT_EQ(g.update_state().generation(), 0u);
    EXPECT_FALSE(g.update_state().pending);
  });
}

TEST_F(UpdatesTest, AWaitConsumesItsUpdateOnce) {
  build_started();
  auto update = runtime->update();
  ASSERT_TRUE(update);
  // Moved before the wait, which runs on this same thread: if it went to sleep, nobody would be
  // left to advance the clock.
  clock->advance(1.0);  // past the recorded next due time
  EXPECT_EQ(runtime->wait_next_update(update->token), WaitOutcome::Due);
  // The first wait dropped the pending update when it returned Due, so the same token now finds
  // nothing to match.
  EXPECT_EQ(text(runtime->wait_next_update(update->token)), "update result is stale or already consumed");
}

TEST_F(UpdatesTest, TokenZeroIsStaleWithoutTakingTheLock) {
  build_started();
  ASSERT_TRUE(runtime->update());
  // With the lock held here, a wait that tried to take it would block. Both calls can only finish
  // if they refuse token 0 before listing sources or locking.
  RuntimeGuard held = runtime->lock_directly();
  auto all = on_thread([&] { return runtime->wait_next_update(0); });
  auto given = on_thread([&] { return runtime->wait_next_update_sources(both, 0); });
  ASSERT_TRUE(ready(all)) << "the wait took the lock";
  ASSERT_TRUE(ready(given)) << "the wait took the lock";
  EXPECT_EQ(text(all.get()), "update result is stale or already consumed");
  EXPECT_EQ(text(given.get()), "update result is stale or already consumed");
}

TEST_F(UpdatesTest, AWaitAfterAnythingThatReplacedTheUpdateIsStale) {
  struct Case {
    const char* name;
    // Runs after the update and before the wait. Two cases do nothing here and differ only in the
    // sources the wait names, which must match the update's in number and order.
    std::function<void(UpdatesTest&)> between;
    std::vector<SourceId> wait_sources;
  };
  const std::vector<Case> cases = {
      {"another update", [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->update()); }, ids({"left", "right"})},
      {"an update over other sources",
       [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->update_sources(ids({"left"}))); }, ids({"left", "right"})},
      {"nothing, but the wait names the sources in another order", [](UpdatesTest&) {},
       ids({"right", "left"})},
      {"nothing, but the wait names fewer sources", [](UpdatesTest&) {}, ids({"left"})},
      {"a start", [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->start()); }, ids({"left", "right"})},
      {"a stop of one source", [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->stop_sources(ids({"right"}))); },
       ids({"left", "right"})},
  };
  build_started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that stops a source leaves fewer than two started, and the update below needs both.
    // The restart has to come before that update, since a start makes earlier tokens stale.
    if (under_lock([](RuntimeGuard& g) { return g.system().started_sources().size(); }) != 2) {
      ASSERT_TRUE(runtime->start());
    }
    auto update = runtime->update_sources(both);
    ASSERT_TRUE(update);
    c.between(*this);
    // Puts the clock past the due time, so a wait that wrongly accepted the token would return Due
    // and fail the test instead of sleeping on.
    clock->advance(1.0);
    EXPECT_EQ(text(runtime->wait_next_update_sources(c.wait_sources, update->token)),
              "update result is stale or already consumed");
  }
}

TEST_F(UpdatesTest, ASleepingWaitEndsStaleWhenItsUpdateIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(UpdatesTest&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"another update", [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->update()); }},
      {"a start", [](UpdatesTest& t) { ASSERT_TRUE(t.runtime->start()); }},
  };
  build_started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = runtime->update();
    ASSERT_TRUE(update);
    auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
    // The wait must be asleep first; otherwise the replacement could come before it was admitted,
    // which is the case the test above covers. Sleeping gives up the lock, so the replacing call
    // can run.
    ASSERT_TRUE(wait_sleeping());
    c.meanwhile(*this);
    // The clock has not moved, so the wait can only end by waking and finding that the pending
    // token is gone or different. It returns an error and therefore leaves a newer pending update
    // alone.
    ASSERT_TRUE(ready(waiter));
    EXPECT_EQ(text(waiter.get()), "update result is stale or already consumed");
  }
}

TEST_F(UpdatesTest, ASecondWaitOnTheSameTokenIsRefusedAtOnce) {
  build_started();
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto first = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // The first wait marked the update as waiting before it slept. The refusal comes before anything
  // is changed, so the first wait still ends Due below.
  EXPECT_EQ(text(runtime->wait_next_update(update->token)), "update result is already being waited");
  clock->advance(1.0);
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), WaitOutcome::Due);
}

TEST_F(UpdatesTest, WithNothingScheduledTheWaitIsIdleAndConsumesTheUpdate) {
  build_started(/*with_tasks=*/false);
  auto update = runtime->update();
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->has_next_due);
  EXPECT_EQ(update->tasks_run, 0u);
  // Without a due time the wait returns instead of sleeping. Idle is an outcome and not an error,
  // so it uses up the update just as Due does.
  EXPECT_EQ(runtime->wait_next_update(update->token), WaitOutcome::Idle);
  EXPECT_EQ(text(runtime->wait_next_update(update->token)), "update result is stale or already consumed");
}

TEST_F(UpdatesTest, ANewTaskGenerationOnASourceMakesTheWaitDueAtOnce) {
  build_started();
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // What a topic subscription does after it changed what a task of the
  // source does; the clock stands still, so only the epoch can end the wait.
  under_lock([&](RuntimeGuard& g) {
    // The update recorded the epoch of each source. Advancing the one for right makes it differ
    // from that record, which the wait treats as due whatever the schedule says.
    rig.tasks["task.right"].set_generation(1);
    EXPECT_TRUE(runtime->advance_epoch_if_tasks_changed(g, ids({"right"})[0]));
  });
  ASSERT_TRUE(ready(waiter));
  EXPECT_EQ(waiter.get(), WaitOutcome::Due);
}

TEST_F(UpdatesTest, AStopRequestWithoutARunnerEndsTheWaitOnTheMatchingUpdate) {
  build_started();
  // A wait already asleep is stopped.
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // No runner is registered, so the request is matched against the pending update. It sets the
  // stop flag, which the woken wait clears as it returns Stopped.
  ASSERT_TRUE(runtime->request_stop());
  ASSERT_TRUE(ready(waiter));
  EXPECT_EQ(waiter.get(), WaitOutcome::Stopped);

  // Without a sleeper the next wait returns Stopped at once, once.
  update = runtime->update();
  ASSERT_TRUE(update);
  // The flag stays set until a wait takes it, so a request made before the wait is not lost.
  ASSERT_TRUE(runtime->request_stop());
  EXPECT_EQ(runtime->wait_next_update(update->token), WaitOutcome::Stopped);
  update = runtime->update();
  ASSERT_TRUE(update);
  // With the clock past the due time, Due shows that the earlier request was used up and does not
  // stop a second wait.
  clock->advance(1.0);
  EXPECT_EQ(runtime->wait_next_update(update->token), WaitOutcome::Due);
}

TEST_F(UpdatesTest, AStopRequestNeedsAPendingUpdateOverTheSameSources) {
  build_started();
  // The runtime is started but no update has been made, so there is nothing for a stop to apply
  // to.
  EXPECT_EQ(text(runtime->request_stop()), "runtime runner is not active");
  ASSERT_TRUE(runtime->update_sources(both));
  EXPECT_EQ(text(runtime->request_stop_sources(ids({"right", "left"}))), "runtime runner is not active");
  EXPECT_EQ(text(runtime->request_stop_sources(ids({"left"}))), "runtime runner is not active");
  // The refused requests left the pending update in place, so the matching one still finds it.
  EXPECT_TRUE(runtime->request_stop_sources(both));
}

TEST_F(UpdatesTest, AWaitForAVeryDistantDueTimeSleepsUntilWoken) {
  // The due time lies ~1e300 s ahead: the sleep must stay finite and
  // well-defined, and a stop request must still end it.
  build_started(/*with_tasks=*/true, /*period=*/1e300);
  auto update = runtime->update();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->has_next_due);
  auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // Twenty real milliseconds without a result show that the huge due time was not turned into a
  // zero or negative sleep, which would end the wait or make it spin.
  ASSERT_FALSE(ready(waiter, std::chrono::milliseconds(20)));
  ASSERT_TRUE(runtime->request_stop());
  ASSERT_TRUE(ready(waiter));
  EXPECT_EQ(waiter.get(), WaitOutcome::Stopped);
}

TEST_F(UpdatesTest, ABackgroundRunnerWakesASleepingWaitAtOnce) {
  // Nothing is due for ~1e300 s and the clock stands still: only the
  // runner's start can wake the waiter.
  build_started(/*with_tasks=*/true, /*period=*/1e300);
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // Registering the runner breaks the condition that a wait on a token runs without one. The woken
  // wait checks this before its token, hence the "runner is active" text below.
  ASSERT_TRUE(runtime->run_background());
  // Stored first, because a failed assertion leaves the test at once and the close must run before
  // that.
  const bool woke = ready(waiter);
  if (!woke) (void)runtime->close();  // so a failure does not hang on the waiter
  ASSERT_TRUE(woke);
  EXPECT_EQ(text(waiter.get()), "runtime runner is active");
  ASSERT_TRUE(runtime->request_stop());
  EXPECT_TRUE(runtime->join());
}

TEST(WaitSlice, IsBoundedAndNeverRoundsDownToNothing) {
  using std::chrono::nanoseconds;
  // Seconds go in as a double and whole nanoseconds come out, at least 1 and at most an hour.
  // 1e-10 s is 0.1 ns and would be cut to 0, so the wait loop would spin without sleeping. The cap
  // does not shorten a wait, because the loop works out the remaining time again after each slice.
  struct Case {
    double remaining;
    nanoseconds expected;
  };
  const nanoseconds hour = std::chrono::hours(1);
  const Case cases[] = {
      {0.25, std::chrono::milliseconds(250)},
      {1e-10, nanoseconds(1)},  // above the due threshold, below a nanosecond
      {3600.0, hour},
      {1e300, hour},  // a huge period: converting it whole would overflow
      {std::numeric_limits<double>::infinity(), hour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive::wait_slice(c.remaining), c.expected) << c.remaining;
  }
}

TEST_F(UpdatesTest, ACloseEndsASleepingWait) {
  build_started();
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto waiter = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  ASSERT_TRUE(runtime->close());
  ASSERT_TRUE(ready(waiter));
  // The close invalidates the update before it ends Closed.
  const std::string ended = text(waiter.get());
  // Which text appears depends on when the waiter gets the lock back. It checks for Closed first
  // and for its token second, so it reports the closed runtime if the close has finished and a
  // stale update if it has not.
  EXPECT_TRUE(ended == "update result is stale or already consumed" || ended == "SDK runtime is closed")
      << ended;
}

TEST_F(UpdatesTest, WhileADestroyWaitsForTheCallsEveryWaitEndsStopped) {
  build_started();
  auto update = runtime->update();
  ASSERT_TRUE(update);
  auto asleep = on_thread([&] { return runtime->wait_next_update(update->token); });
  ASSERT_TRUE(wait_sleeping());
  // Held in an optional so that the test can end it at a chosen point: while the object lives, the
  // count of ended waits stays above 0.
  std::optional<SdkRuntime::WaitsEnded> ended(runtime->end_waits());
  ASSERT_TRUE(ready(asleep));
  EXPECT_EQ(asleep.get(), WaitOutcome::Stopped);
  // A wait that begins meanwhile ends at once, and consumes its update.
  update = runtime->update();
  ASSERT_TRUE(update);
  // The clock has not moved and no stop was requested, so Stopped can only come from that count.
  // Updates themselves are still admitted meanwhile.
  EXPECT_EQ(runtime->wait_next_update(update->token), WaitOutcome::Stopped);
  EXPECT_EQ(text(runtime->wait_next_update(update->token)), "update result is stale or already consumed");

  // Once the destroy gave up (or closed), waits sleep until due again.
  ended.reset();
  update = runtime->update();
  ASSERT_TRUE(update);
  auto again = on_thread([&] { return runtime->wait_next_update(update->token); });
  // Falling asleep again shows that the count is back at 0; if it were still above, this wait
  // would return Stopped at once.
  ASSERT_TRUE(wait_sleeping());
  clock->advance(1.0);
  ASSERT_TRUE(ready(again));
  EXPECT_EQ(again.get(), WaitOutcome::Due);
}

}  // namespace
}  // namespace movra::testing
