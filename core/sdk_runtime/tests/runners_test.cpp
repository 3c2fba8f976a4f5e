// The foreground and background runners: how they end, join, stop
// requests, and their interplay with updates and the closes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdk_runtime/tests/drive_fixture.hpp"

namespace movra::testing {
namespace {

// Checks both runner kinds from outside through the error text a call returns, the runner state
// read under the lock, and the calls recorded by the fake driver. Tests that need a live runner
// poll with cycling() before acting, since the loop runs on another thread. Such a runner then
// lasts until a stop request, stop_runner or a close ends it. Building without tasks gives the
// other case: the runner ends by itself after one cycle and returns an error.
class RunnersTest : public DriveTest {
 protected:
  std::vector<std::string> driver_calls(const std::string& prefix) {
    return rig.calls_of("receiver", prefix);
  }
  // Reads under the directly taken lock, so it also works while a runner is registered. A drop to
  // zero is how tests notice a runner that ended by itself.
  std::size_t started() {
    return under_lock([](RuntimeGuard& g) { return g.system().started_sources().size(); });
  }
  std::size_t connected() {
    return under_lock([](RuntimeGuard& g) { return g.system().connected_sources().size(); });
  }
  // True once the runner of `kind` is registered and its first cycle ran.
  bool cycling(RunnerKind kind) {
    return eventually([&] { return runner_kind() == kind && runs("left") > 0; });
  }
};

// With no task the first cycle runs and then nothing is left to wait for, hence cycle 1 together
// with an error. This ending stops the sources but leaves both connected, unlike a stop request,
// which disconnects them.
TEST_F(RunnersTest, ARunnerWithNothingScheduledRunsOneCycleAndKeepsItsSourcesConnected) {
  build_started(/*with_tasks=*/false);
  EXPECT_EQ(text(runtime->run_forever()), "robot system has no scheduled runtime tasks");
  under_lock([](RuntimeGuard& g) {
    EXPECT_EQ(g.system().cycle(), 1u);
    EXPECT_EQ(g.runner_state().kind, RunnerKind::None);
  });
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(connected(), 2u);
  EXPECT_TRUE(driver_calls("disconnect").empty());
}

TEST_F(RunnersTest, ARunnerOverSourcesNotStartedFailsAtOnceAndLeavesNothingRegistered) {
  build();
  EXPECT_EQ(text(runtime->run_forever()), "robot system is not started");
  EXPECT_EQ(text(runtime->run_background()), "robot system is not started");
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  // Still 0 after two refused runs: neither got far enough to use up an update generation.
  under_lock([](RuntimeGuard& g) { EXPECT_EQ(g.update_state().generation(), 0u); });
}

TEST_F(RunnersTest, AStopRequestEndsTheForegroundRunnerWithItsSourcesDisconnected) {
  build_started();
  // run_forever blocks its caller until the runner ends, so it needs a thread of its own while the
  // test sends requests.
  auto run = on_thread([&] { return runtime->run_forever(); });
  ASSERT_TRUE(cycling(RunnerKind::Foreground));
  // Only the runner's exact list names it.
  EXPECT_EQ(text(runtime->request_stop_sources(ids({"right", "left"}))), "runtime runner is not active");
  EXPECT_EQ(text(runtime->request_stop_sources(ids({"left"}))), "runtime runner is not active");
  // Join serves background runners; a foreground runner hands its outcome to the caller of
  // run_forever.
  EXPECT_EQ(text(runtime->join()), "background runner is not active");
  ASSERT_TRUE(runtime->request_stop());
  ASSERT_TRUE(ready(run));
  EXPECT_EQ(text(run.get()), "ok");
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  EXPECT_EQ(connected(), 0u);
  // One device serves both sources, so a single disconnect call takes the connected count from 2
  // to 0.
  EXPECT_EQ(driver_calls("disconnect").size(), 1u);
}

TEST_F(RunnersTest, BackgroundRunRequestStopAndJoinSucceedAndDisconnect) {
  build_started();
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(cycling(RunnerKind::Background));
  ASSERT_TRUE(runtime->request_stop());
  EXPECT_EQ(text(runtime->join()), "ok");
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  EXPECT_EQ(connected(), 0u);
  EXPECT_EQ(driver_calls("disconnect").size(), 1u);
  // The runtime is usable again.
  ASSERT_TRUE(runtime->start());
  EXPECT_TRUE(runtime->update());
}

TEST_F(RunnersTest, ARegisteredRunnerRefusesTheOtherDriveOperations) {
  build_started();
  // Made before the runner exists, to have a real token for the wait below.
  auto update = runtime->update();
  ASSERT_TRUE(update);
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(cycling(RunnerKind::Background));
  // Its preparation made the earlier token stale for good.
  under_lock([&](RuntimeGuard& g) { EXPECT_FALSE(g.update_state().pending); });
  const std::string active = "runtime runner is active";
  EXPECT_EQ(text(runtime->run_background()), active);
  EXPECT_EQ(text(runtime->run_forever()), active);
  EXPECT_EQ(text(runtime->update()), active);
  // The token is stale as well, but the active runner is what gets reported.
  EXPECT_EQ(text(runtime->wait_next_update(update->token)), active);
  EXPECT_EQ(text(runtime->start()), active);
  // The runner covers left and right, so a list with left alone does not match it and is answered
  // as if no runner were there.
  EXPECT_EQ(text(runtime->join_sources(ids({"left"}))), "background runner is not active");
  ASSERT_TRUE(runtime->request_stop());
  ASSERT_TRUE(runtime->join());
}

TEST_F(RunnersTest, ABackgroundRunnerThatEndedStaysRegisteredUntilJoined) {
  build_started(/*with_tasks=*/false);
  ASSERT_TRUE(runtime->run_background());
  // It ends by itself after one cycle, leaving its sources stopped.
  ASSERT_TRUE(eventually([&] { return started() == 0; }));
  // The registration outlives the loop because it still holds an outcome to collect; until join
  // does so, updates and new runners stay refused.
  EXPECT_EQ(runner_kind(), RunnerKind::Background);
  EXPECT_EQ(text(runtime->update()), "runtime runner is active");
  EXPECT_EQ(text(runtime->run_background()), "runtime runner is active");
  EXPECT_EQ(text(runtime->join()), "robot system has no scheduled runtime tasks");
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  EXPECT_EQ(text(runtime->join()), "background runner is not active");
}

TEST_F(RunnersTest, OnlyOneJoinHoldsTheWorker) {
  build_started();
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(cycling(RunnerKind::Background));
  // Join does not stop the runner: it blocks until the runner ends.
  auto first = on_thread([&] { return runtime->join(); });
  // The first join takes the worker out of the runner state before it blocks. Waiting for that
  // fixes the order; otherwise the second join could get the worker and block the test itself.
  ASSERT_TRUE(
      eventually([&] { return under_lock([](RuntimeGuard& g) { return !g.runner_state().worker; }); }));
  EXPECT_FALSE(ready(first, std::chrono::milliseconds(20)));
  // The runner is still registered while the first join waits, so the error is about the missing
  // worker. Once that join has finished, the answer changes to "not active".
  EXPECT_EQ(text(runtime->join()), "background runner has no worker");
  ASSERT_TRUE(runtime->request_stop());
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(text(first.get()), "ok");
  EXPECT_EQ(text(runtime->join()), "background runner is not active");
}

TEST_F(RunnersTest, CloseStopsAndCollectsABackgroundRunner) {
  build_started();
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(cycling(RunnerKind::Background));
  // No request_stop or join comes first: close does both and disconnects the sources.
  EXPECT_EQ(text(runtime->close()), "ok");
  EXPECT_TRUE(runtime->is_closed());
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  EXPECT_EQ(connected(), 0u);
  EXPECT_EQ(driver_calls("disconnect").size(), 1u);
}

TEST_F(RunnersTest, CloseReportsTheOutcomeOfABackgroundRunnerThatFailed) {
  build_started(/*with_tasks=*/false);
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(eventually([&] { return started() == 0; }));
  // The error is the runner's own outcome, passed on by close; the runtime is closed all the same.
  EXPECT_EQ(text(runtime->close()), "robot system has no scheduled runtime tasks");
  EXPECT_TRUE(runtime->is_closed());
}

TEST_F(RunnersTest, CloseWaitsForTheForegroundRunnerToBeTornDown) {
  build_started();
  auto run = on_thread([&] { return runtime->run_forever(); });
  ASSERT_TRUE(cycling(RunnerKind::Foreground));
  ASSERT_TRUE(runtime->close());
  // By the time the close returns, the runner's loop has ended and it is
  // torn down; its outcome went to run_forever.
  EXPECT_EQ(runner_kind(), RunnerKind::None);
  // The teardown is complete, but the helper thread may still be returning from run_forever, so
  // its future gets time to become ready.
  ASSERT_TRUE(ready(run));
  EXPECT_EQ(text(run.get()), "ok");
  EXPECT_EQ(connected(), 0u);
}

TEST_F(RunnersTest, ADomainCloseRefusesARunnerReachingOutsideTheDomain) {
  build_started();
  ASSERT_TRUE(runtime->run_background());
  ASSERT_TRUE(cycling(RunnerKind::Background));
  auto domain = DomainScopeId::create("glove");
  ASSERT_TRUE(domain);
  // The domain names left alone while the runner also drives right; stopping it would reach beyond
  // the domain, so the close is refused and the runner stays registered.
  EXPECT_EQ(text(runtime->close_domain(*domain, ids({"left"}))), "runtime runner is active");
  EXPECT_EQ(runner_kind(), RunnerKind::Background);
  // A stop for the whole list is let through.
  auto stopped = runtime->stop_runner(both, false);
  // Two results in one: the call itself succeeded, and the value inside is true here, where a
  // matching runner was stopped.
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(runner_kind(), RunnerKind::None);
}

}  // namespace
}  // namespace movra::testing
