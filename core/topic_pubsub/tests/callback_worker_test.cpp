/*
 * Runs callback workers on real threads and checks which offered values reach the callbacks, in
 * what order and on which thread, and what becomes of a callback that throws. Most tests follow
 * one path: a value is enqueued, a callback holds the worker on a signal while more values queue
 * up, the signal is released, and a shared log is compared with the expected entries. WorkerState
 * is also driven directly, without a thread, for counter limits that real deliveries could not
 * reach. Logs are compared after the worker is joined, so no callback can still add to them.
 */
#include "core/topic_pubsub/callback_worker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/topic_pubsub/tests/test_support.hpp"

namespace movra {
namespace {

using test::kWait;
using Entries = std::vector<std::string>;

CallbackPanicContext context_for(std::shared_ptr<DiagnosticsSink> hub,
                                 std::optional<std::string> route = {}) {
  // The endpoint is chosen before route is moved from: designated initializers are evaluated in
  // the order written, so moving this line below the route one would make it read a moved-from
  // optional.
  return CallbackPanicContext{.endpoint = route ? "glove-left" : "system",
                              .topic_key = "test/topic",
                              .route = std::move(route),
                              .diagnostics_hub = std::move(hub)};
}

// A worker of int values whose callback logs "v=<n>" and holds the value
// `block_on` until the test opens `release`, so that later values pile up
// under the policy while it is busy.
struct Harness {
  // The callbacks use these members through a captured this, so the harness has to stay at one
  // address and outlive the worker thread; the destructor joins for that reason.
  test::Log log;
  test::Signal entered;
  test::Signal release;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<CallbackWorker> worker;

  // A block_on that is never offered gives a worker that never holds. With with_loss false no loss
  // callback is installed, so evictions leave no trace in the log.
  void spawn(DeliveryPolicy policy, bool with_loss = true, int block_on = 1) {
    auto callbacks = SubscriberCallbacks<int>::create([this, block_on](SharedTopicSample<int> sample) {
      const int value = *sample->value;
      if (value == block_on) {
        entered.notify();
        EXPECT_TRUE(release.wait());
      }
      // Logged only after the hold, so a value whose callback is still blocked has no entry yet.
      log.add("v=" + std::to_string(value));
    });
    if (with_loss) {
      callbacks = std::move(callbacks).with_loss_callback(
          [this](std::uint64_t count) { log.add("loss=" + std::to_string(count)); });
    }
    worker = CallbackWorker::spawn(std::move(callbacks), context_for(sink), policy);
  }

  void offer(int value) { worker->enqueue(test::make_sample(value)); }

  // Offers `block_on` (1), waits until its callback holds it, then offers the rest.
  void offer_while_busy(const std::vector<int>& values) {
    // The first value must already be inside its callback before the others are offered. If it
    // were still queued, LatestOnly would replace it with the next value and Bounded might count
    // it as evicted.
    offer(1);
    ASSERT_TRUE(entered.wait());
    for (int value : values) offer(value);
  }

  // Lets the callbacks run out, then ends the thread so the log is final.
  Entries finish() {
    // Release comes before the join, because the join waits for a callback that may still be held
    // on this signal.
    release.notify();
    worker->stop_and_join();
    return log.entries();
  }

  // Waits for the expected number of entries before stopping, since a stop throws away whatever is
  // still queued. Calling finish() straight away could lose values the test expects to see.
  Entries drain_then_finish(std::size_t expected_entries) {
    release.notify();
    EXPECT_TRUE(log.wait_for_size(expected_entries));
    return finish();
  }

  ~Harness() {
    // Also covers a test that returns early from a failed assertion: the held callback is let go
    // and the thread joined before the members it uses are destroyed. After finish() the second
    // join returns at once.
    release.notify();
    if (worker) worker->stop_and_join();
  }
};

// One row: the values offered while value 1 is held, and the whole log afterwards, which therefore
// begins with v=1.
struct PolicyCase {
  const char* name;
  DeliveryPolicy policy;
  bool with_loss;
  std::vector<int> offered_while_busy;
  Entries expected;
};

// Traced for bounded 2 with 2 to 6 offered: 2 and 3 fill the queue, then 4 evicts 2, 5 evicts 3
// and 6 evicts 4. That makes three losses, reported once as loss=3 ahead of the survivors 5 and 6.
TEST(CallbackWorkerPolicy, QueuesValuesOfferedWhileBusyByThePolicy) {
  const PolicyCase cases[] = {
      {"bounded 2, five values: keeps the last two, one loss notice before them",
       DeliveryPolicy::bounded(2),
       true,
       {2, 3, 4, 5, 6},
       {"v=1", "loss=3", "v=5", "v=6"}},
      {"bounded 2, four values",
       DeliveryPolicy::bounded(2),
       true,
       {2, 3, 4, 5},
       {"v=1", "loss=2", "v=4", "v=5"}},
      {"bounded 0 acts as 1", DeliveryPolicy::bounded(0), true, {2, 3, 4}, {"v=1", "loss=2", "v=4"}},
      {"bounded 1", DeliveryPolicy::bounded(1), true, {2, 3, 4}, {"v=1", "loss=2", "v=4"}},
      {"bounded with room: no loss", DeliveryPolicy::bounded(4), true, {2, 3}, {"v=1", "v=2", "v=3"}},
      {"bounded without loss callback discards the count",
       DeliveryPolicy::bounded(2),
       false,
       {2, 3, 4, 5, 6},
       {"v=1", "v=5", "v=6"}},
      {"latest only keeps the newest and never reports loss",
       DeliveryPolicy::latest_only(),
       true,
       {2, 3, 4},
       {"v=1", "v=4"}},
      {"once delivers only the first value of its life", DeliveryPolicy::once(), true, {2, 3}, {"v=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each row, so neither the log nor a Once worker's spent acceptance
    // carries over.
    Harness h;
    h.spawn(c.policy, c.with_loss);
    h.offer_while_busy(c.offered_while_busy);
    EXPECT_EQ(h.drain_then_finish(c.expected.size()), c.expected);
  }
}

TEST(CallbackWorkerPolicy, OnceRefusesLaterValuesAfterDelivery) {
  Harness h;
  // Blocking on 0, which is not offered, lets value 1 be delivered immediately, so the later
  // offers meet an empty queue and are refused only because one value was already accepted.
  h.spawn(DeliveryPolicy::once(), true, /*block_on=*/0);
  h.offer(1);
  ASSERT_TRUE(h.log.wait_for_size(1));
  h.offer(2);
  // Discarding must not re-arm the policy: value 3 is refused just as 2 was.
  h.worker->discard_pending();
  h.offer(3);
  EXPECT_EQ(h.finish(), (Entries{"v=1"}));
}

TEST(CallbackWorkerState, EnqueueRulesAndCounters) {
  auto sample = [] { return ErasedTopicSample(test::make_sample(0)); };

  // The drop count saturates instead of wrapping.
  WorkerState bounded(DeliveryPolicy::bounded(1));
  // One below the maximum. With capacity 1 the first offer fills the queue and the next three each
  // evict: the first eviction reaches the maximum and the other two must leave it there.
  bounded.dropped_count = std::numeric_limits<std::uint64_t>::max() - 1;
  for (int i = 0; i < 4; ++i) {
    auto s = sample();
    EXPECT_TRUE(bounded.offer(s));
    // An accepted offer takes the sample out of the caller's pointer; the refused offer further
    // down leaves it in place.
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(bounded.dropped_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(bounded.queue.size(), 1u);
  // Stop resets the count: evictions before a stop are never reported.
  bounded.shut_down();
  EXPECT_EQ(bounded.dropped_count, 0u);
  EXPECT_TRUE(bounded.queue.empty());
  auto late = sample();
  EXPECT_FALSE(bounded.offer(late));
  EXPECT_NE(late, nullptr) << "a refused value stays with the caller, to be released after the lock";

  // Once: a stop before delivery leaves nothing to deliver, ever.
  WorkerState once(DeliveryPolicy::once());
  auto first = sample();
  EXPECT_TRUE(once.offer(first));
  auto second = sample();
  EXPECT_FALSE(once.offer(second));
  once.discard_pending();
  // The accepted Once value survives discard_pending; losing it would leave the worker with
  // nothing to deliver for the rest of its life. Only the shutdown below removes it.
  EXPECT_EQ(once.queue.size(), 1u);
  once.shut_down();
  EXPECT_TRUE(once.once_accepted);
  EXPECT_TRUE(once.queue.empty());

  // discard_pending empties only a LatestOnly queue.
  for (auto policy : {DeliveryPolicy::latest_only(), DeliveryPolicy::bounded(3), DeliveryPolicy::once()}) {
    WorkerState state(policy);
    auto s = sample();
    ASSERT_TRUE(state.offer(s));
    // An arbitrary nonzero count, set to show that discarding neither clears it nor adds the
    // discarded value to it.
    state.dropped_count = 5;
    state.discard_pending();
    EXPECT_EQ(state.queue.empty(), policy.tag == DeliveryPolicy::Tag::LatestOnly);
    EXPECT_EQ(state.dropped_count, 5u);
    EXPECT_TRUE(state.running);
  }
}

TEST(CallbackWorkerControl, DiscardPendingDropsOnlyTheLatestOnlyValueAndKeepsRunning) {
  {
    Harness h;
    h.spawn(DeliveryPolicy::latest_only());
    h.offer_while_busy({2});
    h.worker->discard_pending();
    // Value 2 is already gone by now, so it does not matter whether 3 arrives while the callback
    // for 1 is still finishing or after it.
    h.release.notify();
    h.offer(3);
    EXPECT_EQ(h.drain_then_finish(2), (Entries{"v=1", "v=3"}));
  }
  {
    Harness h;
    h.spawn(DeliveryPolicy::bounded(4));
    h.offer_while_busy({2, 3});
    h.worker->discard_pending();
    EXPECT_EQ(h.drain_then_finish(3), (Entries{"v=1", "v=2", "v=3"}));
  }
}

TEST(CallbackWorkerControl, StopDuringACallbackReturnsAtOnceAndDeliversNothingMore) {
  Harness h;
  h.spawn(DeliveryPolicy::bounded(8));
  h.offer_while_busy({2, 3});
  h.worker->stop();  // the callback is still held: stop must not wait for it
  h.offer(4);
  // A zero timeout only looks at the log: it is still empty, which shows that stop() returned
  // while the callback was held.
  EXPECT_FALSE(h.log.wait_for_size(1, std::chrono::milliseconds(0)));
  // The callback already running completes and logs v=1. Values 2 and 3 were dropped by the stop,
  // and 4 was offered after it.
  EXPECT_EQ(h.finish(), (Entries{"v=1"}));
  h.worker->stop_and_join();  // a second join returns at once
  h.offer(5);
  EXPECT_EQ(h.log.entries(), (Entries{"v=1"}));
}

// The sample holds a double while the worker was made for int. The mismatch is thrown to the
// thread that enqueues, not reported later from the worker.
TEST(CallbackWorkerControl, RefusesSamplesOfAnotherValueType) {
  Harness h;
  h.spawn(DeliveryPolicy::latest_only());
  EXPECT_THROW(h.worker->enqueue(test::make_sample(1.5)), InvariantFailure);
}

TEST(CallbackWorkerThread, CallbacksRunOnTheWorkerThreadAndMayFeedTheirOwnWorker) {
  test::Log log;
  std::mutex holder_mutex;
  // The callback needs its own worker, which exists only once spawn() has returned, so it is
  // handed over through this variable. It is captured by reference; a copy of the pointer inside
  // the callback would make the worker own itself.
  std::shared_ptr<CallbackWorker> holder;
  auto callbacks = SubscriberCallbacks<int>::create([&](SharedTopicSample<int> sample) {
    std::shared_ptr<CallbackWorker> self;
    {
      std::lock_guard lock(holder_mutex);
      self = holder;
    }
    log.add("v=" + std::to_string(*sample->value) + (self->is_worker_thread() ? " on worker" : " elsewhere"));
    // Feeds 2 and then 3 from inside the callback. The queue is empty while each callback runs, so
    // LatestOnly has nothing to replace and all three values are delivered.
    if (*sample->value < 3) self->enqueue(test::make_sample(*sample->value + 1));
  });
  auto worker =
      CallbackWorker::spawn(std::move(callbacks), context_for(nullptr), DeliveryPolicy::latest_only());
  {
    std::lock_guard lock(holder_mutex);
    holder = worker;
  }
  EXPECT_FALSE(worker->is_worker_thread());
  EXPECT_NE(worker->thread_id(), platform::current_thread_number());
  worker->enqueue(test::make_sample(1));
  ASSERT_TRUE(log.wait_for_size(3));
  worker->stop_and_join();
  EXPECT_EQ(log.entries(), (Entries{"v=1 on worker", "v=2 on worker", "v=3 on worker"}));
  std::lock_guard lock(holder_mutex);
  holder.reset();
}

// Records on which thread the callback objects were destroyed.
struct DestructionProbe {
  DestructionProbe(test::Signal* destroyed, std::uint64_t* destroyed_on)
      : destroyed(destroyed), destroyed_on(destroyed_on) {}
  // Not copyable, so each probe reports exactly one destruction; callbacks share it through a
  // shared_ptr.
  DestructionProbe(const DestructionProbe&) = delete;
  DestructionProbe& operator=(const DestructionProbe&) = delete;
  test::Signal* destroyed;
  std::uint64_t* destroyed_on;
  ~DestructionProbe() {
    *destroyed_on = platform::current_thread_number();
    // Signalled after the number is stored, so a test that has waited for the signal reads the
    // final value.
    destroyed->notify();
  }
};

TEST(CallbackWorkerThread, LastReferenceReleasedInsideItsOwnCallbackDoesNotWait) {
  test::Log log;
  test::Signal go;
  test::Signal destroyed;
  std::uint64_t destroyed_on = 0;
  std::mutex holder_mutex;
  std::shared_ptr<CallbackWorker> holder;
  auto probe = std::make_shared<DestructionProbe>(&destroyed, &destroyed_on);
  auto callbacks = SubscriberCallbacks<int>::create([&, probe](SharedTopicSample<int>) {
    // Holds the callback until the test has moved its own reference into holder. Otherwise the
    // callback could find holder empty and would not be releasing the last reference.
    EXPECT_TRUE(go.wait());
    std::shared_ptr<CallbackWorker> mine;
    {
      std::lock_guard lock(holder_mutex);
      mine = std::move(holder);
    }
    mine.reset();  // the last reference: destroys the worker on its own thread
    // Reached only if destroying the worker did not try to join the thread it was running on. The
    // callback object must also outlive the worker, since it is still executing here.
    log.add("released");
  });
  // Gives up the test's share of the probe, so its destruction marks the moment the callback
  // itself is destroyed.
  probe.reset();
  auto worker =
      CallbackWorker::spawn(std::move(callbacks), context_for(nullptr), DeliveryPolicy::latest_only());
  // Read now, because the worker pointer is moved away below and the worker is gone by the time of
  // the comparison.
  const std::uint64_t worker_thread = worker->thread_id();
  worker->enqueue(test::make_sample(1));
  {
    std::lock_guard lock(holder_mutex);
    holder = std::move(worker);
  }
  go.notify();
  ASSERT_TRUE(log.wait_for_size(1));
  ASSERT_TRUE(destroyed.wait()) << "the thread should end after the callback returns";
  EXPECT_EQ(destroyed_on, worker_thread) << "callbacks are destroyed on the worker thread";
}

TEST(CallbackWorkerThread, DestroyingAnIdleWorkerLetsItsThreadEnd) {
  test::Signal destroyed;
  std::uint64_t destroyed_on = 0;
  auto probe = std::make_shared<DestructionProbe>(&destroyed, &destroyed_on);
  auto worker = CallbackWorker::spawn(SubscriberCallbacks<int>::create([probe](SharedTopicSample<int>) {}),
                                      context_for(nullptr), DeliveryPolicy::bounded(4));
  probe.reset();
  const std::uint64_t worker_thread = worker->thread_id();
  // No stop() or join comes first: dropping the only reference has to wake the idle thread, which
  // then destroys the callbacks itself.
  worker.reset();
  ASSERT_TRUE(destroyed.wait());
  EXPECT_EQ(destroyed_on, worker_thread);
}

struct FailureCase {
  const char* name;
  std::function<void()> fail;
  std::string expected_text;
};

TEST(CallbackWorkerFailure, FailingSampleCallbackIsReportedAndDeliveryGoesOn) {
  const FailureCase cases[] = {
      {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"invariant failure", [] { throw InvariantFailure("broken"); }, "broken"},
      {"owned string", [] { throw std::string("owned text"); }, "owned text"},
      {"string literal", [] { throw "static text"; }, "static text"},
      {"no text", [] { throw 42; }, "non-string panic payload"},
  };
  // Every kind of failure runs with and without a route, because the route decides both the source
  // and the target of the event.
  for (const auto& route : {std::optional<std::string>{}, std::optional<std::string>{"hand.~.left"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (route ? " on a route" : " on a system topic"));
      auto sink = std::make_shared<test::RecordingSink>();
      test::Log log;
      auto worker =
          CallbackWorker::spawn(SubscriberCallbacks<int>::create([&](SharedTopicSample<int> sample) {
                                  // Throws before the log line, so value 1 leaves no entry and the
                                  // single v=2 shows that the worker went on after the failure.
                                  if (*sample->value == 1) c.fail();
                                  log.add("v=" + std::to_string(*sample->value));
                                }),
                                context_for(sink, route), DeliveryPolicy::bounded(8));
      worker->enqueue(test::make_sample(1));
      worker->enqueue(test::make_sample(2));
      ASSERT_TRUE(log.wait_for_size(1));
      worker->stop_and_join();
      EXPECT_EQ(log.entries(), (Entries{"v=2"}));
      const auto events = sink->events();
      ASSERT_EQ(events.size(), 1u);
      const DiagnosticEvent& e = events[0];
      EXPECT_EQ(e.level, DiagnosticLevel::Error);
      EXPECT_EQ(e.code, "topic_callback_error");
      EXPECT_EQ(e.message, "topic callback panicked");
      EXPECT_EQ(e.source, route ? "glove-left" : "system");
      EXPECT_EQ(e.target, route);
      EXPECT_EQ(e.source_time, std::nullopt);
      EXPECT_EQ(e.condition, std::nullopt);
      // The event's own message is a fixed text; what was thrown appears only under the "message"
      // field. The whole object is compared, so an additional field fails the test as well.
      const json::Object expected_fields{
          {"callback_kind", "topic"}, {"message", c.expected_text}, {"topic_key", "test/topic"}};
      EXPECT_EQ(e.fields, expected_fields);
    }
  }
}

// While 1 is held, 2 fills the single place and 3 evicts it, so the loss callback runs before 3
// and throws. That must cost one report, not the delivery of 3.
TEST(CallbackWorkerFailure, FailingLossCallbackIsReportedAndItsValueStillDelivered) {
  auto sink = std::make_shared<test::RecordingSink>();
  test::Log log;
  test::Signal entered;
  test::Signal release;
  auto callbacks = SubscriberCallbacks<int>::create([&](SharedTopicSample<int> sample) {
                     if (*sample->value == 1) {
                       entered.notify();
                       EXPECT_TRUE(release.wait());
                     }
                     log.add("v=" + std::to_string(*sample->value));
                   }).with_loss_callback([](std::uint64_t) { throw std::runtime_error("loss failed"); });
  auto worker = CallbackWorker::spawn(std::move(callbacks), context_for(sink), DeliveryPolicy::bounded(1));
  worker->enqueue(test::make_sample(1));
  ASSERT_TRUE(entered.wait());
  worker->enqueue(test::make_sample(2));
  worker->enqueue(test::make_sample(3));
  release.notify();
  ASSERT_TRUE(log.wait_for_size(2));
  worker->stop_and_join();
  EXPECT_EQ(log.entries(), (Entries{"v=1", "v=3"}));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("message"), "loss failed");
}

// With a null hub there is nowhere to report to; the second value arriving shows that the failure
// did not end the thread.
TEST(CallbackWorkerFailure, WithoutAHubAFailureIsDroppedAndDeliveryGoesOn) {
  test::Log log;
  auto worker = CallbackWorker::spawn(SubscriberCallbacks<int>::create([&](SharedTopicSample<int> sample) {
                                        if (*sample->value == 1) throw std::runtime_error("no hub");
                                        log.add("v=" + std::to_string(*sample->value));
                                      }),
                                      context_for(nullptr), DeliveryPolicy::bounded(8));
  worker->enqueue(test::make_sample(1));
  worker->enqueue(test::make_sample(2));
  ASSERT_TRUE(log.wait_for_size(1));
  worker->stop_and_join();
}

// A hub whose emit fails: the failure of the report itself is not contained.
class ThrowingSink final : public DiagnosticsSink {
 public:
  test::Signal called;
  void emit(DiagnosticEvent) override {
    // Signalled before the throw, since nothing after the throw runs and the test waits for this
    // call.
    called.notify();
    throw std::runtime_error("hub failed");
  }
};

TEST(CallbackWorkerFailure, AFailingReportEndsTheThreadAndJoinStillReturns) {
  auto sink = std::make_shared<ThrowingSink>();
  test::Log log;
  auto worker = CallbackWorker::spawn(SubscriberCallbacks<int>::create([&](SharedTopicSample<int> sample) {
                                        log.add("v=" + std::to_string(*sample->value));
                                        throw std::runtime_error("callback failed");
                                      }),
                                      context_for(sink), DeliveryPolicy::bounded(8));
  worker->enqueue(test::make_sample(1));
  ASSERT_TRUE(sink->called.wait());
  // May be queued before or after the thread has ended. Either way the value is not delivered, and
  // the join must return although the thread ended by a failure and not by a stop.
  worker->enqueue(test::make_sample(2));
  worker->stop_and_join();
  EXPECT_EQ(log.entries(), (Entries{"v=1"}));
}

}  // namespace
}  // namespace movra
