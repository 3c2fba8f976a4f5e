/*
 * Drives subscriptions through their whole life: pending after subscribe, active after activate,
 * then ended by unsubscribe, release of the handle, or closing of the slot. Values are published
 * on the test's thread or from callbacks and arrive later on a worker thread, so the tests wait on
 * logs, signals or the hub before they compare anything. Callbacks that block on a signal hold a
 * worker at a known point, which makes the racy orders repeatable. Unsubscribe returns after the
 * worker has ended, while releasing a handle does not wait, and many of the checks rest on that
 * difference.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/topic_pubsub/tests/test_support.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {
namespace {

using test::Count;
using test::EndProbe;
using test::source;
using test::target;

using Entries = std::vector<std::string>;

// Gives each test a fresh buffer and hub, so ids, subscriber counts and reported events start from
// nothing in every test. Topics are told apart by key within one test, which is why tests needing
// two slots pass a second key.
class SubscriptionTest : public ::testing::Test {
 protected:
  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(kDefaultTopicHistoryCapacity);
  std::shared_ptr<test::RecordingSink> hub = std::make_shared<test::RecordingSink>();

  std::shared_ptr<TopicSlot<Count>> slot(const Topic& topic) { return *buffer->slot<Count>(topic); }
  std::shared_ptr<TopicSlot<Count>> system_slot(const char* key = "test/counts") {
    return slot(Topic::create(key, TopicIdentity::system()));
  }

  // A subscription whose callback logs each value and runs `extra` first.
  SubscriptionHandle subscribe(const std::shared_ptr<TopicSlot<Count>>& to, test::Log& log,
                               std::function<void(int)> extra = {}, test::Signal* ended = nullptr,
                               DeliveryPolicy policy = DeliveryPolicy::bounded(64)) {
    // After this function returns, the probe is held by the callback alone, so its signal tells
    // the test that the callback object has been destroyed. Without a signal the pointer stays
    // null and nothing is reported.
    std::shared_ptr<EndProbe> probe = ended ? std::make_shared<EndProbe>(ended) : nullptr;
    return to->subscribe(
        hub, policy,
        SubscriberCallbacks<Count>::create([&log, extra, probe](SharedTopicSample<Count> sample) {
          // The log entry comes after `extra` returns. A value whose `extra` throws is therefore
          // never logged, and one whose `extra` blocks stays out of the log until it is let go.
          if (extra) extra(sample->value->value);
          log.add(std::to_string(sample->value->value));
        }));
  }
};

TEST_F(SubscriptionTest, LabelsFollowTheSlotIdentity) {
  // `source_label` is what the handle reports, while `endpoint` is what the failure event names as
  // its source. They differ for a system topic, which has no label but reports "system".
  struct Case {
    const char* name;
    Topic topic;
    std::optional<std::string> source_label;
    std::string endpoint;
    std::optional<std::string> route;
  };
  const Case cases[] = {
      {"system", diagnostics_events_topic(), std::nullopt, "system", std::nullopt},
      {"source", Topic::source(source("glove-a"), device_status_topic_key), "glove-a", "glove-a",
       std::nullopt},
      {"route", Topic::route(source("glove-a"), target("hand.~.left"), output_joint_angles_topic_key),
       "glove-a", "glove-a", "hand.~.left"},
  };
  // The hub is shared by all cases and keeps its events, so the expected total grows by one per
  // case: 1, 2, then 3.
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = slot(c.topic);
    test::Log log;
    auto handle = subscribe(s, log, [](int value) {
      if (value == 1) throw std::runtime_error("bad value");
    });
    EXPECT_EQ(handle.source_label(), c.source_label);
    EXPECT_EQ(handle.state(), SubscriptionState::Pending);
    handle.activate();
    EXPECT_EQ(handle.state(), SubscriptionState::Active);
    s->publish(Count{1});
    // The callback throws on the worker thread, so the event must be awaited before the last entry
    // of the hub can be taken as this case's own.
    ASSERT_TRUE(hub->wait_for_count(++reports));
    const DiagnosticEvent event = hub->events().back();
    EXPECT_EQ(event.code, "topic_callback_error");
    EXPECT_EQ(event.message, "topic callback panicked");
    EXPECT_EQ(event.source, c.endpoint);
    EXPECT_EQ(event.target, c.route);
    EXPECT_EQ(event.fields.at("topic_key"), c.topic.key());
    EXPECT_EQ(event.fields.at("message"), "bad value");

    // The source passes reach source and route subscriptions, never system ones.
    s->close_for_sources({"glove-a"});
    // A system subscription has no source label and is still counted after the pass, giving 1; the
    // source and route subscriptions are gone, giving 0. Unsubscribing must succeed in both
    // situations.
    EXPECT_EQ(s->subscriber_count(), c.source_label ? 0u : 1u);
    EXPECT_TRUE(handle.unsubscribe().has_value());
  }
}

TEST_F(SubscriptionTest, IdsCountFromOneAndAreNeverReused) {
  auto s = system_slot();
  test::Log log;
  // Takes id 1 at subscribe time but stays pending, so the slot doesn't list it. The list below
  // thus starts at 2, and the third subscription gets 3 although 2 has been freed.
  auto never_activated = subscribe(s, log);
  auto second = subscribe(s, log);
  second.activate();
  EXPECT_EQ(s->subscriber_ids(), std::vector<std::uint64_t>{2});
  ASSERT_TRUE(second.unsubscribe().has_value());
  auto third = subscribe(s, log);
  third.activate();
  EXPECT_EQ(s->subscriber_ids(), std::vector<std::uint64_t>{3});

  // Concurrent subscribers get distinct ids.
  auto other = system_slot("test/other");
  constexpr int kThreads = 8;
  // Holds all threads back until the last has arrived, so that their subscribe calls overlap as
  // much as possible.
  std::barrier start(kThreads);
  // Sized before the threads start, so each writes only its own element and no lock is needed. The
  // handles also have to outlive the threads: dropping one would take its id off the list checked
  // below.
  std::vector<std::optional<SubscriptionHandle>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto handle = subscribe(other, log);
      handle.activate();
      handles[static_cast<std::size_t>(i)].emplace(std::move(handle));
    });
  }
  for (auto& t : threads) t.join();
  // Expects 1 to 8, although the first topic has already handed out 3, because ids are counted per
  // slot. The comparison also needs ascending order, whichever thread activated first.
  std::vector<std::uint64_t> expected(kThreads);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(other->subscriber_ids(), expected);
}

TEST_F(SubscriptionTest, OnlyValuesPublishedAfterActivationAreDelivered) {
  auto s = system_slot();
  s->publish(Count{1});
  test::Log log;
  auto handle = subscribe(s, log);
  s->publish(Count{2});  // pending: not delivered
  EXPECT_EQ(s->subscriber_count(), 0u);
  handle.activate();
  handle.activate();  // a second activation does nothing
  EXPECT_EQ(s->subscriber_ids(), std::vector<std::uint64_t>{1});
  s->publish(Count{3});
  // Had value 1 or 2 been queued, it would have come ahead of 3 and shown up in the log.
  // Unsubscribing before the comparison ends the worker, so the log can't change any more.
  ASSERT_TRUE(log.wait_for_size(1));
  ASSERT_TRUE(handle.unsubscribe().has_value());
  EXPECT_EQ(log.entries(), (Entries{"3"}));
}

TEST_F(SubscriptionTest, AHandleNeverActivatedEndsItsWorkerOnUnsubscribeOrRelease) {
  auto s = system_slot();
  test::Log log;
  test::Signal ended_by_unsubscribe;
  test::Signal ended_by_release;
  auto unsubscribed = subscribe(s, log, {}, &ended_by_unsubscribe);
  {
    auto released = subscribe(s, log, {}, &ended_by_release);
    s->publish(Count{1});
  }
  // Release does not join the worker, so its end has to be awaited. The check after unsubscribe
  // uses is_set() without waiting, because there the thread must already have ended.
  EXPECT_TRUE(ended_by_release.wait()) << "releasing a pending handle stops its worker";
  ASSERT_TRUE(unsubscribed.unsubscribe().has_value());
  EXPECT_TRUE(ended_by_unsubscribe.is_set()) << "unsubscribe returns after the worker thread has ended";
  EXPECT_EQ(unsubscribed.state(), SubscriptionState::Unsubscribed);
  EXPECT_TRUE(unsubscribed.unsubscribe().has_value()) << "a second unsubscribe succeeds at once";
  unsubscribed.activate();  // after unsubscribe: nothing
  EXPECT_EQ(unsubscribed.state(), SubscriptionState::Unsubscribed);
  EXPECT_EQ(s->subscriber_count(), 0u);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(SubscriptionTest, UnsubscribeFromItsOwnCallbackIsRefusedAndDeliveryGoesOn) {
  auto s = system_slot();
  test::Log log;
  test::Log seen_in_callback;
  // Guards both optionals, which the callback reads on the worker thread. Setup holds it until
  // both handles are in place, so a callback can't find either one empty.
  std::mutex handle_mutex;
  std::optional<SubscriptionHandle> own;
  std::optional<SubscriptionHandle> other;
  auto callback = [&](int value) {
    std::lock_guard lock(handle_mutex);
    auto refused = own->unsubscribe();
    // A result that holds a value means the call succeeded, so "accepted" would appear here if the
    // refusal were missing. The entry also records which of the two handles regards the current
    // thread as its worker.
    seen_in_callback.add(std::string(refused ? "accepted" : refused.error().message()) + "; own thread " +
                         (own->is_worker_thread() ? "yes" : "no") + "; other's thread " +
                         (other->is_worker_thread() ? "yes" : "no") + "; value " + std::to_string(value));
  };
  {
    std::lock_guard lock(handle_mutex);
    own.emplace(subscribe(s, log, callback));
    other.emplace(subscribe(system_slot("test/other"), log));
    own->activate();
  }
  EXPECT_FALSE(own->is_worker_thread());
  s->publish(Count{1});
  s->publish(Count{2});
  ASSERT_TRUE(log.wait_for_size(2));
  const std::string refusal = "subscription cannot unsubscribe from its own callback";
  EXPECT_EQ(seen_in_callback.entries(), (Entries{refusal + "; own thread yes; other's thread no; value 1",
                                                 refusal + "; own thread yes; other's thread no; value 2"}));
  EXPECT_EQ(unsubscribe_own_callback_error(), refusal);
  // Unsubscribing under this lock would deadlock if a callback were still waiting for it. Both
  // values were logged by now, and logging follows the locked part, so no callback needs the lock
  // again.
  std::lock_guard lock(handle_mutex);
  EXPECT_EQ(own->state(), SubscriptionState::Active);
  EXPECT_TRUE(own->unsubscribe().has_value()) << "the same call from another thread succeeds";
}

TEST_F(SubscriptionTest, ConcurrentUnsubscribersBothSucceedAfterTheThreadHasEnded) {
  auto s = system_slot();
  test::Log log;
  test::Signal entered;
  test::Signal release;
  test::Signal ended;
  auto handle = subscribe(
      s, log,
      [&](int) {
        entered.notify();
        EXPECT_TRUE(release.wait());
      },
      &ended);
  handle.activate();
  s->publish(Count{1});
  ASSERT_TRUE(entered.wait());

  // Plain bools are enough: each is written by one thread and read only after that thread has been
  // joined.
  bool first_saw_ended = false;
  bool second_saw_ended = false;
  std::thread first([&] {
    EXPECT_TRUE(handle.unsubscribe().has_value());
    first_saw_ended = ended.is_set();
  });
  // The first one is now waiting for the held callback; start the second.
  for (auto deadline = std::chrono::steady_clock::now() + test::kWait;
       handle.state() != SubscriptionState::Unsubscribing && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(handle.state(), SubscriptionState::Unsubscribing);
  // The state stays Unsubscribing until the held callback is let go, so this call must not return
  // early merely because another thread has already begun. Both threads check the end signal right
  // after their own call returns.
  std::thread second([&] {
    EXPECT_TRUE(handle.unsubscribe().has_value());
    second_saw_ended = ended.is_set();
  });
  release.notify();
  first.join();
  second.join();
  EXPECT_TRUE(first_saw_ended);
  EXPECT_TRUE(second_saw_ended);
  EXPECT_EQ(handle.state(), SubscriptionState::Unsubscribed);
}

TEST_F(SubscriptionTest, ReleasingAnActiveHandleStopsDeliveryWithoutWaiting) {
  auto s = system_slot();
  test::Log log;
  test::Signal entered;
  test::Signal release;
  test::Signal ended;
  {
    auto handle = subscribe(
        s, log,
        [&](int value) {
          if (value == 1) {
            entered.notify();
            EXPECT_TRUE(release.wait());
          }
        },
        &ended);
    handle.activate();
    s->publish(Count{1});
    ASSERT_TRUE(entered.wait());
    // Queued behind value 1, whose callback is still held. Releasing the handle drops it, so it
    // must not be delivered once the callback goes on.
    s->publish(Count{2});
  }  // released while the callback is held: must not wait for it
  EXPECT_EQ(s->subscriber_count(), 0u);
  s->publish(Count{3});
  release.notify();
  // Once the callback object is gone no more entries can follow. Value 1 is still logged because
  // its callback was already running, while 2 was dropped and 3 found no subscriber.
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(log.entries(), (Entries{"1"}));
}

TEST_F(SubscriptionTest, AHandleMayBeReleasedInsideItsOwnCallback) {
  auto s = system_slot();
  test::Log log;
  test::Signal ended;
  std::mutex holder_mutex;
  std::optional<SubscriptionHandle> holder;
  auto handle = subscribe(
      s, log,
      [&](int) {
        // Moving the handle into a local lets it be destroyed after the lock is given up. The
        // destruction happens on the subscription's own worker, so it must not wait for that
        // thread; the callback then carries on and logs "1".
        std::optional<SubscriptionHandle> mine;
        {
          std::lock_guard lock(holder_mutex);
          mine = std::move(holder);
        }
        mine.reset();
      },
      &ended);
  handle.activate();
  {
    std::lock_guard lock(holder_mutex);
    // The handle has to be in the holder before the publish below, or the callback would find
    // nothing to release and the worker would not end.
    holder.emplace(std::move(handle));
  }
  s->publish(Count{1});
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(log.entries(), (Entries{"1"}));
  EXPECT_EQ(s->subscriber_count(), 0u);
}

TEST_F(SubscriptionTest, UnsubscribeAfterTheSlotWasClosedStillSucceeds) {
  auto s = system_slot();
  test::Log log;
  test::Signal ended;
  auto handle = subscribe(s, log, {}, &ended);
  handle.activate();
  s->close_all();
  // Reaches nobody, since closing the slot has already ended the subscription; the empty log at
  // the end confirms it.
  s->publish(Count{1});
  EXPECT_TRUE(handle.unsubscribe().has_value());
  EXPECT_TRUE(ended.is_set());
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(SubscriptionTest, CallbacksMayPublishSubscribeAndUnsubscribeOthers) {
  auto counts = system_slot();
  auto echoes = system_slot("test/echoes");
  test::Log main_log;
  test::Log echo_log;
  test::Log victim_log;
  test::Log late_log;
  std::mutex handles_mutex;
  std::optional<SubscriptionHandle> victim;
  std::optional<SubscriptionHandle> late;

  auto echo = subscribe(echoes, echo_log);
  echo.activate();
  victim.emplace(subscribe(counts, victim_log));
  victim->activate();
  auto main = subscribe(counts, main_log, [&](int value) {
    if (value == 1) {
      std::lock_guard lock(handles_mutex);
      // Allowed because this runs on the worker of `main`, not of `victim`. It waits for the
      // victim's thread while holding the mutex, which can't deadlock because the victim's
      // callback never takes it.
      EXPECT_TRUE(victim->unsubscribe().has_value());
      late.emplace(subscribe(counts, late_log));
      // Activated while value 1 is being handled and before value 2 is published, so the late
      // subscriber sees 2 and 3 but not 1.
      late->activate();
    }
    echoes->publish(Count{value * 10});
    // Publishing 1 leads to 2 and then 3, where the chain stops. Each value waits in the queue
    // until the current callback returns, so "1" is logged before "2" even though 2 is published
    // first.
    if (value < 3) counts->publish(Count{value + 1});  // its own topic: queued for itself
  });
  main.activate();
  counts->publish(Count{1});
  ASSERT_TRUE(main_log.wait_for_size(3));
  ASSERT_TRUE(echo_log.wait_for_size(3));
  ASSERT_TRUE(late_log.wait_for_size(2));
  EXPECT_EQ(main_log.entries(), (Entries{"1", "2", "3"}));
  EXPECT_EQ(echo_log.entries(), (Entries{"10", "20", "30"}));
  EXPECT_EQ(late_log.entries(), (Entries{"2", "3"}));
  // The victim was unsubscribed (and joined) before value 2 was published; it
  // may or may not have delivered value 1 before its queue was dropped.
  for (const auto& entry : victim_log.entries()) EXPECT_EQ(entry, "1");
  std::lock_guard lock(handles_mutex);
  EXPECT_EQ(victim->state(), SubscriptionState::Unsubscribed);
}

TEST_F(SubscriptionTest, ASlowSubscriberDelaysNoOther) {
  auto s = system_slot();
  test::Log slow_log;
  test::Log fast_log;
  test::Signal release;
  // Blocks inside value 1 with value 2 queued behind it, and logs nothing until let go. The single
  // notify below must satisfy the waits of both values, so the signal has to stay set.
  auto slow = subscribe(s, slow_log, [&](int) { EXPECT_TRUE(release.wait()); });
  auto fast = subscribe(s, fast_log);
  slow.activate();
  fast.activate();
  s->publish(Count{1});
  s->publish(Count{2});
  EXPECT_TRUE(fast_log.wait_for_size(2));
  EXPECT_TRUE(slow_log.entries().empty());
  release.notify();
  EXPECT_TRUE(slow_log.wait_for_size(2));
}

// Stands in for the system context: only its diagnostics hub is read.
struct FakeContext {
  std::shared_ptr<test::RecordingSink> hub;
  DiagnosticsHubHandle diagnostics() const { return hub; }
};

// A delivery state that can only be moved, like one owning a C callback's
// registration.
struct MoveOnlyDelivery {
  // The unique_ptr makes the whole delivery state uncopyable, so this compiles only if the
  // subscribe path moves the callable and never copies it.
  std::unique_ptr<int> registration;
  test::Log* log;
  void operator()(SharedTopicSample<Count> sample) {
    if (sample->value->value < 0) throw std::runtime_error("cannot serialize");
    log->add(std::to_string(sample->value->value) + " for " + std::to_string(*registration));
  }
};

TEST_F(SubscriptionTest, SubscribeWithContextUsesTheContextHubAndTheDeliveryState) {
  auto s = system_slot();
  // Has a hub separate from the fixture's, so the test can tell which one receives the error: the
  // event must appear here and the fixture's hub must stay empty.
  FakeContext context{std::make_shared<test::RecordingSink>()};
  test::Log log;
  auto handle = subscribe_with_context(context, s, DeliveryPolicy::bounded(4),
                                       MoveOnlyDelivery{std::make_unique<int>(7), &log});
  EXPECT_EQ(handle.state(), SubscriptionState::Pending);
  handle.activate();
  // Makes the delivery throw. The failure is reported but doesn't end the subscription, so value 2
  // is still delivered and logged as "2 for 7".
  s->publish(Count{-1});
  s->publish(Count{2});
  ASSERT_TRUE(context.hub->wait_for_count(1));
  ASSERT_TRUE(log.wait_for_size(1));
  ASSERT_TRUE(handle.unsubscribe().has_value());
  EXPECT_EQ(log.entries(), (Entries{"2 for 7"}));
  EXPECT_EQ(context.hub->events()[0].fields.at("message"), "cannot serialize");
  EXPECT_TRUE(hub->events().empty());
}

TEST_F(SubscriptionTest, AMovedFromHandleControlsNothing) {
  auto s = system_slot();
  test::Log log;
  auto handle = subscribe(s, log);
  SubscriptionHandle moved = std::move(handle);
  moved.activate();
  EXPECT_EQ(s->subscriber_count(), 1u);
  // The moved-from handle no longer refers to a subscription, so using it is an invariant failure,
  // unlike activating after an unsubscribe, which does nothing.
  EXPECT_THROW(handle.activate(), InvariantFailure);  // NOLINT(bugprone-use-after-move)
  // The count drops from 1 to 0 because the active subscription is released and its replacement is
  // still pending.
  moved = subscribe(s, log);                          // the first subscription is released by the assignment
  EXPECT_EQ(s->subscriber_count(), 0u);
  EXPECT_EQ(moved.state(), SubscriptionState::Pending);
}

}  // namespace
}  // namespace movra
