// Source and domain scopes: leases that a domain close waits for, the lease
// holder's own calls passing meanwhile, and the closed and incomplete
// domains afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/sdk_runtime/tests/runtime_rig.hpp"

namespace movra::testing {
namespace {

using namespace std::chrono_literals;

class ScopesTest : public RuntimeTest {
 protected:
  // Two gloves on one receiver form the "glove" domain; "solo" stays outside.
  void SetUp() override {
    build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}});
    ASSERT_EQ(outcome(runtime->start()), "ok");
  }

  std::string enter(const std::string& source) {
    return outcome(runtime->enter_source_scope(SourceScope::create(runtime, source_id(source))));
  }
  std::string close_glove(std::initializer_list<std::string> sources = {"left", "right"}) {
    return outcome(runtime->close_domain(glove, ids(sources)));
  }

  // A leased operation on `source` on its own thread: it takes the lease,
  // reports, runs `inside` when told and releases when told again.
  struct LeasedOperation {
    std::promise<void> leased;
    std::promise<void> go;
    std::promise<void> release;
    std::future<void> thread;
  };
  std::unique_ptr<LeasedOperation> lease_on(const std::string& source, std::function<void()> inside = {}) {
    auto op = std::make_unique<LeasedOperation>();
    op->thread = on_thread([this, source, inside, raw = op.get()] {
      const SourceId id = source_id(source);
      auto scope = runtime->enter_source_scope(SourceScope::create(runtime, id));
      ASSERT_TRUE(scope);
      auto lease = runtime->acquire_source_lease(scope->guard(), id);
      ASSERT_TRUE(lease);
      { auto done = std::move(*scope); }
      auto mark = operation_tracker::enter(runtime->identity(), id);
      raw->leased.set_value();
      raw->go.get_future().wait();
      if (inside) inside();
      raw->release.get_future().wait();
      lease->release();
      operation_tracker::leave(std::move(mark));
    });
    op->leased.get_future().wait();
    return op;
  }

  const DomainScopeId glove = *DomainScopeId::create("glove");
};

TEST_F(ScopesTest, GloveCloseWaitsForTheLeaseWhileTheHolderItselfGoesOn) {
  std::vector<std::string> own;
  auto op = lease_on("left", [&] {
    own.push_back(enter("left"));
    own.push_back(outcome(runtime->check_not_closing(source_id("left"))));
    // The domain view refuses while any domain close runs, whoever asks.
    own.push_back(outcome(runtime->check_domain_open(glove)));
    // A close from inside the leased operation would wait for itself.
    own.push_back(outcome(runtime->close()));
  });

  auto closing = on_thread([&] { return close_glove(); });
  ASSERT_TRUE(eventually([&] { return runtime->active_domain_closes() > 0; }));
  const std::string busy = "SDK close is already in progress";
  EXPECT_EQ(enter("left"), busy);
  EXPECT_EQ(enter("solo"), busy);
  EXPECT_EQ(outcome(runtime->check_not_closing(source_id("left"))), busy);
  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), busy);
  EXPECT_EQ(close_glove(), busy);

  op->go.set_value();
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  op->release.set_value();
  op->thread.get();
  EXPECT_EQ(own, (std::vector<std::string>{"ok", "ok", busy, busy}));
  ASSERT_EQ(closing.get(), "ok");

  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), "runtime domain is closed: glove");
  EXPECT_EQ(enter("left"), "runtime source is closed: left");
  {
    auto guard = runtime->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(outcome(runtime->acquire_source_lease(*guard, source_id("right"))),
              "runtime source is closed: right");
  }
  // The rest of the instance runs on, with its shared services.
  EXPECT_EQ(enter("solo"), "ok");
  EXPECT_EQ(connected(), (std::set<std::string>{"solo"}));
  EXPECT_EQ(*runtime->all_sources(), ids({"solo"}));
  EXPECT_EQ(runtime->health()->devices.size(), 1u);
  EXPECT_TRUE(terminal_listening());

  // Closed is final: a further close does nothing.
  const std::size_t calls = journal->size();
  EXPECT_EQ(close_glove(), "ok");
  EXPECT_EQ(journal->size(), calls);
}

TEST_F(ScopesTest, AFailedDomainCloseIsIncompleteAndItsRetryKeepsTheRecordedSources) {
  scripts.at("receiver")->fail("disconnect", "cable stuck");
  scripts.at("receiver")->connected = {"left", "right"};
  EXPECT_EQ(close_glove(), "disconnect failed for left: cable stuck");

  const std::string retry = "SDK close is incomplete and must be retried";
  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), retry);
  EXPECT_EQ(enter("right"), retry);
  EXPECT_EQ(outcome(runtime->stop_sources(ids({"left", "solo"}))), retry);
  EXPECT_EQ(enter("solo"), "ok");

  // The retry names another source, but acts on left and right.
  scripts.at("receiver")->failures.clear();
  EXPECT_EQ(close_glove({"solo"}), "ok");
  EXPECT_EQ(enter("left"), "runtime source is closed: left");
  EXPECT_EQ(enter("solo"), "ok");
  EXPECT_EQ(connected(), (std::set<std::string>{"solo"}));
}

TEST_F(ScopesTest, ClosingTheLastOpenSourcesClosesTheSharedServices) {
  Subscribed probe = subscribe("solo");
  ASSERT_EQ(close_glove(), "ok");
  EXPECT_TRUE(terminal_listening());
  EXPECT_EQ(probe.slot->subscriber_count(), 1u);

  ASSERT_EQ(outcome(runtime->close_domain(*DomainScopeId::create("tools"), ids({"solo"}))), "ok");
  EXPECT_EQ(probe.slot->subscriber_count(), 0u);
  EXPECT_FALSE(hub.take_terminal_subscription().has_value());
  EXPECT_TRUE(connected().empty());
  // The instance itself is still open, with nothing left in it.
  EXPECT_EQ(outcome(runtime->all_sources()), "ok");
  EXPECT_TRUE(runtime->all_sources()->empty());
}

TEST_F(ScopesTest, DomainCloseRefusals) {
  // From inside an operation on one of the domain's sources.
  auto op = lease_on("right", [&] { EXPECT_EQ(close_glove(), "SDK close is already in progress"); });
  op->go.set_value();
  op->release.set_value();
  op->thread.get();
  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), "ok");

  EXPECT_EQ(close_glove({"left", "ghost"}), "robot system has no enabled source: ghost");
  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), "ok");

  // A runner reaching beyond the domain keeps running; the domain is left
  // Incomplete.
  runtime->lock_directly().runner_state() = RunnerState{.kind = RunnerKind::Background,
                                                        .stop_requested = false,
                                                        .sources = ids({"left", "solo"}),
                                                        .worker = std::nullopt,
                                                        .cancellation = nullptr};
  EXPECT_EQ(close_glove(), "runtime runner is active");
  EXPECT_EQ(outcome(runtime->check_domain_open(glove)), "SDK close is incomplete and must be retried");
  runtime->lock_directly().runner_state() = RunnerState{};
}

// Closing a domain's topics joins their callback workers; a callback that
// calls into the runtime meanwhile must not deadlock against the close.
TEST_F(ScopesTest, ATopicCallbackMayCallTheRuntimeDuringTheDomainClose) {
  std::atomic<bool> entered{false};
  std::atomic<int> answered{0};
  std::string update_result;
  Subscribed probe = subscribe("left", [&] {
    entered = true;
    if (!eventually([&] { return runtime->active_domain_closes() > 0; })) return;
    // Give the close time to reach the topic close.
    std::this_thread::sleep_for(50ms);
    update_result = outcome(runtime->update_sources(ids({"left"})));
    (void)runtime->health();
    answered = 1;
  });
  probe.slot->publish("frame");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto closing = on_thread([&] { return close_glove(); });
  if (closing.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the domain close deadlocked against a topic callback";
    std::_Exit(1);
  }
  EXPECT_EQ(closing.get(), "ok");
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(update_result, "SDK close is already in progress");
  EXPECT_EQ(probe.slot->subscriber_count(), 0u);
}

// Two closes of different domains that start together: one runs, the other
// is refused, however their checks interleave.
TEST_F(ScopesTest, DomainClosesNeverOverlap) {
  for (int round = 0; round < 20; ++round) {
    runtime.reset();
    scripts.clear();
    tasks = FakeTaskSet{};
    buffer = *TopicBuffer::create(128);
    hub = DiagnosticsHub::create(buffer);
    build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}});
    auto held_left = lease_on("left");
    auto held_solo = lease_on("solo");
    std::latch start(2);
    auto first = on_thread([&] {
      start.arrive_and_wait();
      return close_glove();
    });
    auto second = on_thread([&] {
      start.arrive_and_wait();
      return outcome(runtime->close_domain(*DomainScopeId::create("tools"), ids({"solo"})));
    });
    // The refused one returns at once; the other waits for its lease.
    std::vector<std::string> results;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (results.empty() && std::chrono::steady_clock::now() < deadline) {
      if (first.wait_for(1ms) == std::future_status::ready) results.push_back(first.get());
      if (second.wait_for(1ms) == std::future_status::ready) results.push_back(second.get());
    }
    EXPECT_EQ(results, (std::vector<std::string>{"SDK close is already in progress"})) << "round " << round;
    EXPECT_EQ(runtime->active_domain_closes(), 1u);
    for (auto* op : {held_left.get(), held_solo.get()}) {
      op->go.set_value();
      op->release.set_value();
      op->thread.get();
    }
    for (auto* pending : {&first, &second}) {
      if (pending->valid()) {
        EXPECT_EQ(pending->get(), "ok");
      }
    }
  }
}

TEST_F(ScopesTest, ASourceEpochAdvancesOnlyWhenATaskOfTheSourceChanged) {
  auto guard = runtime->lock();
  ASSERT_TRUE(guard);
  const SourceId left = source_id("left");
  EXPECT_FALSE(runtime->advance_epoch_if_tasks_changed(*guard, left));
  tasks["task.left"].set_generation(1);
  EXPECT_TRUE(runtime->advance_epoch_if_tasks_changed(*guard, left));
  EXPECT_EQ(guard->source_epochs().at(left), 1u);
  EXPECT_FALSE(guard->source_epochs().contains(source_id("right")));
}

}  // namespace
}  // namespace movra::testing
