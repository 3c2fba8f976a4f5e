// The runtime's admission by close state, its whole-instance start and stop,
// and the orderly close with its retry.
#include "core/sdk_runtime/sdk_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/sdk_runtime/testing/runtime_access.hpp"
#include "core/sdk_runtime/tests/runtime_rig.hpp"
#include "platform/invariant.hpp"

namespace movra::testing {
namespace {

using namespace std::chrono_literals;

// Drives one whole runtime at a time through start, stop, health and close, over devices whose
// behaviour is scripted. A test builds its runtime first, triggers a failure or a second thread
// where it needs one, and then compares the text of each result with the exact wording expected.
// Side effects are checked separately: the journal shows which device calls were made, and the
// subscriber count, terminal subscription and trace show how far a close got. Where the close
// state or a runner would make an ordinary call fail, state is read through lock_directly().
class SdkRuntimeTest : public RuntimeTest {};

TEST_F(SdkRuntimeTest, AdmissionFollowsTheCloseState) {
  build({{"receiver", {"left"}}});
  struct Case {
    std::uint8_t state;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{0, "ok"},
                                         {1, "SDK close is already in progress"},
                                         {2, "SDK close is incomplete and must be retried"},
                                         {3, "SDK runtime is closed"}}) {
    // Writing the raw value reaches states 1 and 2 without a real close that has to hang or fail
    // first.
    SdkRuntimeAccess::set_close_state(*runtime, c.state);
    EXPECT_EQ(outcome(runtime->lock()), c.expected) << int(c.state);
    EXPECT_EQ(outcome(runtime->all_sources()), c.expected) << int(c.state);
    EXPECT_EQ(outcome(runtime->health()), c.expected) << int(c.state);
    EXPECT_EQ(runtime->is_closed(), c.state == 3);
  }
  // 7 lies outside the values 0 to 3 used above. It must end in an exception and not in an error
  // result, so that a corrupt state is never taken for an ordinary refusal.
  SdkRuntimeAccess::set_close_state(*runtime, 7);
  try {
    (void)runtime->lock();
    FAIL() << "a broken close state was admitted";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "runtime close state must contain a valid discriminant");
  }
  // Leaves a valid state behind, so that whatever uses the runtime after this body does not meet
  // the 7.
  SdkRuntimeAccess::set_close_state(*runtime, 0);
}

TEST_F(SdkRuntimeTest, StartAndStopDriveEveryOpenSourceAndInvalidateThePendingUpdate) {
  build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}});
  // The guard is a temporary that is gone when the lambda returns, so the next runtime call can
  // take the lock.
  auto generation = [&] { return runtime->lock_directly().update_state().generation(); };

  ASSERT_EQ(outcome(runtime->start()), "ok");
  EXPECT_EQ(connected(), (std::set<std::string>{"left", "right", "solo"}));
  // The generation begins at 0, so one successful start gives 1 although it brought up three
  // sources: it counts the call and not the sources.
  EXPECT_EQ(generation(), 1u);

  // The pending update is planted by hand because a real update would advance the generation
  // itself, and the 2 expected after the stop would no longer come from the stop alone.
  runtime->lock_directly().update_state().pending = PendingUpdate{};
  ASSERT_EQ(outcome(runtime->stop()), "ok");
  EXPECT_TRUE(connected().empty());
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(runtime->lock_directly().update_state().pending.has_value());

  // A lifecycle failure is passed on as it is and invalidates nothing.
  scripts.at("solo")->fail("connect", "port busy");
  // The scripted failure reaches the caller without a prefix, and the generation stays at the 2
  // left by the stop, so tokens remain valid after a start that failed.
  EXPECT_EQ(outcome(runtime->start_sources(ids({"solo"}))), "connect failed for solo: port busy");
  EXPECT_EQ(generation(), 2u);
}

TEST_F(SdkRuntimeTest, StartAndStopAreRefusedWhileARunnerIsRegistered) {
  build({{"receiver", {"left"}}});
  // The kind alone registers a runner here; no worker thread exists. That is enough for the
  // refusal and keeps timing out of the test.
  runtime->lock_directly().runner_state().kind = RunnerKind::Background;
  EXPECT_EQ(outcome(runtime->start()), "runtime runner is active");
  EXPECT_EQ(outcome(runtime->stop()), "runtime runner is active");
  // An empty journal shows that both refusals came before any device was called.
  EXPECT_TRUE(journal->empty());
  // Unregisters the made-up runner, which has no worker that a later stop or join could wait for.
  runtime->lock_directly().runner_state().kind = RunnerKind::None;
}

TEST_F(SdkRuntimeTest, CloseStopsTheDevicesAndThenClosesTopicsTerminalAndTrace) {
  build({{"receiver", {"left", "right"}}}, /*with_trace=*/true);
  ASSERT_EQ(outcome(runtime->start()), "ok");
  // The subscription gives the close something to remove: the count of 0 below would prove nothing
  // without it.
  Subscribed probe = subscribe("left");
  ASSERT_TRUE(terminal_listening());

  ASSERT_EQ(outcome(runtime->close()), "ok");
  EXPECT_EQ(runtime->close_state(), RuntimeCloseState::Closed);
  EXPECT_TRUE(connected().empty());
  // The entry names the receiver, the device that serves both left and right. As the last entry it
  // also shows that no device call followed the disconnect.
  EXPECT_EQ(journal->back(), "receiver: disconnect");
  EXPECT_EQ(probe.slot->subscriber_count(), 0u);
  EXPECT_FALSE(hub.take_terminal_subscription().has_value());
  EXPECT_FALSE(trace_open());

  // A repeated close does nothing; every call is refused for good.
  const std::size_t calls = journal->size();
  EXPECT_EQ(outcome(runtime->close()), "ok");
  EXPECT_EQ(journal->size(), calls);
  EXPECT_EQ(outcome(runtime->start()), "SDK runtime is closed");
  EXPECT_EQ(outcome(runtime->enter_source_scope(SourceScope::create(runtime, source_id("left")))),
            "SDK runtime is closed");
}

TEST_F(SdkRuntimeTest, AFailedDisconnectLeavesTheCloseIncompleteUntilARetrySucceeds) {
  build({{"receiver", {"left", "right"}}}, /*with_trace=*/true);
  ASSERT_EQ(outcome(runtime->start()), "ok");
  Subscribed probe = subscribe("left");
  // The device still reports its sources after the failure, so it stays
  // connected for the retry.
  scripts.at("receiver")->fail("disconnect", "cable stuck");
  scripts.at("receiver")->connected = {"left", "right"};

  // Kept as a result and not as text, because both the kind of the error and its message are
  // checked. The message nests the device's own failure behind the cleanup prefix.
  const auto failed = runtime->close();
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get_if<SdkRuntimeError::CloseCleanup>(), nullptr);
  EXPECT_EQ(failed.error().message(), "SDK close cleanup failed: disconnect failed for left: cable stuck");
  EXPECT_EQ(runtime->close_state(), RuntimeCloseState::Incomplete);

  const std::string retry = "SDK close is incomplete and must be retried";
  const auto left = source_id("left");
  // Every call below is refused with the same text, including the stop: from Incomplete only
  // another close leads on.
  EXPECT_EQ(outcome(runtime->start()), retry);
  EXPECT_EQ(outcome(runtime->stop()), retry);
  EXPECT_EQ(outcome(runtime->health()), retry);
  EXPECT_EQ(outcome(runtime->all_sources()), retry);
  EXPECT_EQ(outcome(runtime->enter_source_scope(SourceScope::create(runtime, left))), retry);
  EXPECT_EQ(outcome(runtime->update()), retry);
  EXPECT_EQ(outcome(runtime->check_domain_open(*DomainScopeId::create("glove"))), retry);

  // Nothing after the failed stop ran.
  EXPECT_EQ(probe.slot->subscriber_count(), 1u);
  EXPECT_TRUE(terminal_listening());
  EXPECT_TRUE(trace_open());

  // The retry stops only what is still up, and then closes the rest.
  scripts.at("receiver")->failures.clear();
  // Emptied so that the count of 1 below covers the retry alone and not the disconnect that failed
  // before.
  journal->clear();
  ASSERT_EQ(outcome(runtime->close()), "ok");
  EXPECT_EQ(runtime->close_state(), RuntimeCloseState::Closed);
  EXPECT_TRUE(connected().empty());
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "receiver: disconnect"), 1);
  EXPECT_EQ(probe.slot->subscriber_count(), 0u);
  EXPECT_FALSE(hub.take_terminal_subscription().has_value());
  EXPECT_FALSE(trace_open());
}

TEST_F(SdkRuntimeTest, CloseWaitsForALeaseHeldOnAnotherThread) {
  build({{"receiver", {"left"}}});
  ASSERT_EQ(outcome(runtime->start()), "ok");
  const auto left = source_id("left");

  // The first promise reports that the lease is held, the second lets the holder go on. Without
  // the first, the close could run before there was a lease to wait for.
  std::promise<void> leased;
  std::promise<void> release;
  std::string own_close;
  auto holder = on_thread([&] {
    auto scope = runtime->enter_source_scope(SourceScope::create(runtime, left));
    ASSERT_TRUE(scope);
    // The lease is taken under the scope's guard, but the scope is then moved into a block and
    // ends there. From that point the lease alone holds up the close.
    auto lease = runtime->acquire_source_lease(scope->guard(), left);
    ASSERT_TRUE(lease);
    { auto done = std::move(*scope); }
    auto mark = operation_tracker::enter(runtime->identity(), left);
    leased.set_value();
    release.get_future().wait();
    // A close from inside the leased operation would wait for itself.
    own_close = outcome(runtime->close());
    // Comes after the nested close has returned; the close on the other thread cannot finish
    // before this release.
    lease->release();
    operation_tracker::leave(std::move(mark));
  });
  leased.get_future().wait();

  auto closing = on_thread([&] { return outcome(runtime->close()); });
  // Waits for the state and not for a fixed time, so the two calls below are sure to meet a close
  // that has begun.
  ASSERT_TRUE(eventually([&] { return runtime->close_state() == RuntimeCloseState::Closing; }));
  EXPECT_EQ(outcome(runtime->close()), "SDK close is already in progress");
  EXPECT_EQ(outcome(runtime->stop()), "SDK close is already in progress");
  // A timeout means that the close is still blocked after 50 ms, as it must be while the lease is
  // held.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);

  release.set_value();
  // Joins the holder before own_close is read, since that string is written on the holder's
  // thread.
  holder.get();
  EXPECT_EQ(own_close, "SDK close is already in progress");
  EXPECT_EQ(closing.get(), "ok");
  EXPECT_EQ(runtime->close_state(), RuntimeCloseState::Closed);
  EXPECT_TRUE(connected().empty());
}

// The close stops a background runner and reports how it ended: alone when
// the close itself went through, beside the cleanup failure otherwise.
TEST_F(SdkRuntimeTest, CloseReportsTheOutcomeOfTheRunnerItStopped) {
  struct Case {
    std::set<std::string> still_connected;  // what the failed disconnect leaves
    const char* expected;
    RuntimeCloseState state;
  };
  // The same disconnect failure is scripted twice. With nothing left connected the close goes
  // through and passes on only the runner's error. With both sources still up it ends Incomplete,
  // and the text appears twice: once for the cleanup, once for the runner.
  for (const Case& c : std::vector<Case>{
           {{}, "disconnect failed for left: cable stuck", RuntimeCloseState::Closed},
           {{"left", "right"},
            "SDK close cleanup failed: disconnect failed for left: cable stuck; runner also failed: "
            "disconnect failed for left: cable stuck",
            RuntimeCloseState::Incomplete}}) {
    // Drops the previous case's runtime before its scripts and tasks are replaced, so each case
    // starts from a fresh build.
    runtime.reset();
    scripts.clear();
    tasks = FakeTaskSet{};
    build({{"receiver", {"left", "right"}}});
    ASSERT_EQ(outcome(runtime->start()), "ok");
    scripts.at("receiver")->fail("disconnect", "cable stuck");
    scripts.at("receiver")->connected = c.still_connected;
    ASSERT_EQ(outcome(runtime->run_background()), "ok");

    EXPECT_EQ(outcome(runtime->close()), c.expected);
    EXPECT_EQ(runtime->close_state(), c.state);
    // The runner is unregistered even when the close ends Incomplete, so a retry has no runner
    // left to stop.
    EXPECT_EQ(runtime->lock_directly().runner_state().kind, RunnerKind::None);
    scripts.at("receiver")->failures.clear();
    // In the first case this repeats a finished close and no longer reports the runner's error; in
    // the second it is the retry that succeeds.
    EXPECT_EQ(outcome(runtime->close()), "ok");
  }
}

TEST_F(SdkRuntimeTest, CloseWithoutEnabledSourcesOnlyClosesTheSharedServices) {
  build({}, /*with_trace=*/true);
  ASSERT_EQ(outcome(runtime->close()), "ok");
  // No source means no device call, yet the terminal and the trace must still be closed.
  EXPECT_TRUE(journal->empty());
  EXPECT_FALSE(hub.take_terminal_subscription().has_value());
  EXPECT_FALSE(trace_open());
}

TEST_F(SdkRuntimeTest, HealthReportsTheOpenSources) {
  build({{"receiver", {"left", "right"}}});
  // Asked without a start: sources are listed because they are open, not because they are
  // connected.
  const auto health = runtime->health();
  ASSERT_TRUE(health);
  std::vector<std::string> devices;
  for (const auto& [source, device] : health->devices) devices.push_back(source);
  EXPECT_EQ(devices, (std::vector<std::string>{"left", "right"}));
}

}  // namespace
}  // namespace movra::testing
