/*
 * Exercises one topic slot at a time: its bounded history, the numbering of samples, delivery to
 * subscriber workers, closing and clearing by source label, write requests, the debug observer and
 * what happens after a failure under a lock. Tests publish from their own thread while workers run
 * callbacks on theirs, so the `Subscriber` helper reports progress through signals and a log
 * instead of relying on timing. Where a test needs a value to stay queued, it first holds the
 * worker inside an earlier callback, acts on the slot, and then opens `release`.
 */
#include "core/topic_pubsub/topic_slot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/topic_pubsub/tests/test_support.hpp"

namespace movra {
namespace {

using Entries = std::vector<std::string>;

// The number doubles as the text a `Subscriber` logs and as the value it can be held on, so tests
// give their publications distinct numbers where order matters.
struct Reading {
  int value = 0;
  static constexpr std::string_view type_name() { return "movra_tests::Reading"; }
};

// The default clock is created anew on each call, so slots made without one number their
// observations independently. Tests that compare the observation order of several slots must pass
// the same clock to each.
std::shared_ptr<TopicSlot<Reading>> make_slot(
    std::uint64_t capacity = 8, std::shared_ptr<TopicClock> clock = std::make_shared<TopicClock>(),
    std::string key = "test/readings") {
  return TopicSlot<Reading>::create(Topic::create(std::move(key), TopicIdentity::system()), capacity,
                                    std::move(clock));
}

// A worker that logs the values it delivers, optionally holding `block_on`
// until `release` opens; its callbacks are destroyed when its thread ends,
// which `ended` reports.
struct Subscriber {
  test::Log log;
  test::Signal entered;
  test::Signal release;
  test::Signal ended;
  // Shared with the slot through `entry`, so the slot may hold the worker too. The callbacks point
  // back into this object, which is why the destructor joins the worker before the log and signals
  // go away.
  std::shared_ptr<CallbackWorker> worker;

  using EndProbe = test::EndProbe;

  // The default `block_on` of -1 matches no value published here, so such a subscriber is never
  // held. `extra` runs on the worker's thread for each delivered value.
  explicit Subscriber(DeliveryPolicy policy = DeliveryPolicy::bounded(64), int block_on = -1,
                      std::function<void(int)> extra = {}) {
    // Held through a shared pointer because the probe cannot be copied while the callback may be.
    // Once the constructor returns, the callbacks alone keep it alive, so `ended` opens when the
    // last of them is destroyed.
    auto probe = std::make_shared<EndProbe>(&ended);
    worker = CallbackWorker::spawn(
        SubscriberCallbacks<Reading>::create(
            [this, block_on, extra, probe](SharedTopicSample<Reading> sample) {
              const int value = sample->value->value;
              if (value == block_on) {
                // Tells the test that this value has left the queue; whatever is published from
                // now until `release` opens has to wait behind it.
                entered.notify();
                EXPECT_TRUE(release.wait());
              }
              // Runs before the log entry, so a test that has seen the value in the log knows that
              // `extra` has finished for it.
              if (extra) extra(value);
              log.add(std::to_string(value));
            }),
        CallbackPanicContext{
            .endpoint = "system", .topic_key = "test/readings", .route = {}, .diagnostics_hub = {}},
        policy);
  }
  ~Subscriber() {
    // Must come before the join: a callback still held on `release` would otherwise delay it until
    // its wait runs out and its expectation fails.
    release.notify();
    worker->stop_and_join();
  }
  // Without a label the entry belongs to no source, and the passes by source leave it alone.
  TopicSubscriber entry(std::optional<std::string> label = {}) const {
    return TopicSubscriber{std::move(label), worker};
  }
};

TEST(TopicSlotHistory, LatestIsTheNewestSampleWithinTheCapacity) {
  auto slot = make_slot(3);
  EXPECT_EQ(slot->latest(), nullptr);
  slot->publish(Reading{1});
  slot->publish(Reading{2});
  EXPECT_EQ(slot->latest()->value->value, 2);
  for (int v = 3; v <= 7; ++v) slot->publish(Reading{v});
  EXPECT_EQ(slot->latest()->value->value, 7);
  // After seven publications into a capacity of 3, the history holds 5, 6 and 7. The publication
  // count is not bound by the capacity and still says 7.
  EXPECT_EQ(slot->history_size(), 3u);
  EXPECT_EQ(slot->publication_count(), 7u);

  auto single = make_slot(1);
  single->publish(Reading{1});
  single->publish(Reading{2});
  EXPECT_EQ(single->history_size(), 1u);
  EXPECT_EQ(single->latest()->value->value, 2);
}

TEST(TopicSlotHistory, SamplesCarryTheStoreClockAndTheTopicSequence) {
  auto clock = std::make_shared<TopicClock>();
  // Both slots draw observation numbers from one clock but count their own topic sequence.
  // Publishing a, b, a gives observations 1, 2, 3, topic sequences 1 and 2 on `a`, and 1 on `b`.
  auto a = make_slot(8, clock, "test/a");
  auto b = make_slot(8, clock, "test/b");
  auto a1 = a->publish(Reading{1}, 12.5);
  auto b1 = b->publish(Reading{2});
  auto a2 = a->publish(Reading{3});
  EXPECT_EQ(a1->source_time, 12.5);
  EXPECT_EQ(a2->source_time, std::nullopt);
  EXPECT_EQ((std::vector<std::uint64_t>{a1->observation_sequence, b1->observation_sequence,
                                        a2->observation_sequence}),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(a1->topic_sequence, 1u);
  EXPECT_EQ(a2->topic_sequence, 2u);
  EXPECT_EQ(b1->topic_sequence, 1u);
  EXPECT_LE(a1->observed_at, a2->observed_at);
  EXPECT_EQ(*a1->key, "test/a");
  EXPECT_EQ(a1->key, a2->key) << "samples share the slot's key text";
  EXPECT_EQ(a->latest(), a2) << "latest hands out the stored sample, not a copy";
}

TEST(TopicSlotHistory, ClearHistoryKeepsNumberingAndHeldSamples) {
  auto slot = make_slot();
  slot->publish(Reading{1});
  auto held = slot->publish(Reading{2});
  slot->clear_history();
  EXPECT_EQ(slot->latest(), nullptr);
  EXPECT_EQ(held->value->value, 2) << "a sample taken before the clear stays readable";
  // Two publications came before the clear, so the next one is number 3 in both sequences.
  // Restarting at 1 would give two different samples the same number.
  auto next = slot->publish(Reading{3});
  EXPECT_EQ(next->topic_sequence, 3u);
  EXPECT_EQ(next->observation_sequence, 3u);
  EXPECT_EQ(slot->latest(), next);
}

TEST(TopicSlotHistory, ClearHistoryDoesNotWithdrawQueuedValues) {
  auto slot = make_slot();
  Subscriber s(DeliveryPolicy::bounded(8), /*block_on=*/1);
  slot->insert_subscriber(1, s.entry());
  slot->publish(Reading{1});
  // Makes sure value 1 is being delivered, so that value 2 is certainly still queued when the
  // history is cleared. Delivery works from the worker's queue and does not read the history.
  ASSERT_TRUE(s.entered.wait());
  slot->publish(Reading{2});
  slot->clear_history();
  s.release.notify();
  ASSERT_TRUE(s.log.wait_for_size(2));
  EXPECT_EQ(s.log.entries(), (Entries{"1", "2"}));
}

TEST(TopicSlotFanOut, InsertedSubscribersReceiveLaterPublicationsUntilRemoved) {
  auto slot = make_slot();
  slot->publish(Reading{0});  // before any subscriber: only the history gets it
  Subscriber first;
  Subscriber second;
  slot->insert_subscriber(1, first.entry());
  slot->insert_subscriber(2, second.entry());
  slot->publish(Reading{1});
  // Value 1 has to arrive before the removal, or the two would race and the log of `second` might
  // stay empty.
  ASSERT_TRUE(second.log.wait_for_size(1));
  slot->remove_subscriber(2);
  slot->remove_subscriber(2);   // already gone: nothing changes
  slot->remove_subscriber(99);  // never there
  slot->publish(Reading{2});
  ASSERT_TRUE(first.log.wait_for_size(2));
  EXPECT_EQ(first.log.entries(), (Entries{"1", "2"}));
  EXPECT_EQ(second.log.entries(), (Entries{"1"}));
  EXPECT_EQ(slot->subscriber_count(), 1u);

  // Inserting under an id that has an entry replaces it (without stopping it).
  Subscriber replacement;
  slot->insert_subscriber(1, replacement.entry());
  slot->publish(Reading{3});
  ASSERT_TRUE(replacement.log.wait_for_size(1));
  EXPECT_EQ(slot->subscriber_count(), 1u);
  EXPECT_EQ(first.log.entries(), (Entries{"1", "2"}));
  // Goes to the worker directly, past the slot, which no longer knows it. The sample is built by
  // hand and carries sequence 0.
  first.worker->enqueue(test::make_sample(Reading{4}));
  EXPECT_TRUE(first.log.wait_for_size(3)) << "a replaced worker is not stopped";
}

TEST(TopicSlotFanOut, ConcurrentPublishersReachEveryWorkerInTopicSequenceOrder) {
  auto slot = make_slot(4);
  // Each list is written by one worker's callback and read after that worker has been joined, so
  // it needs no lock.
  std::vector<std::uint64_t> seen[2];
  test::Signal done[2];
  constexpr int kPerThread = 200;
  std::vector<std::shared_ptr<CallbackWorker>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(
        CallbackWorker::spawn(SubscriberCallbacks<Reading>::create([&, i](SharedTopicSample<Reading> sample) {
                                seen[i].push_back(sample->topic_sequence);
                                if (seen[i].size() == 2 * kPerThread) done[i].notify();
                              }),
                              CallbackPanicContext{}, DeliveryPolicy::bounded(4 * kPerThread)));
    slot->insert_subscriber(static_cast<std::uint64_t>(i + 1), TopicSubscriber{std::nullopt, workers.back()});
  }
  std::thread publishers[2];
  for (auto& p : publishers) {
    p = std::thread([&] {
      for (int v = 0; v < kPerThread; ++v) slot->publish(Reading{v});
    });
  }
  for (auto& p : publishers) p.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(done[i].wait());
    workers[static_cast<std::size_t>(i)]->stop_and_join();
    // Sample n must carry sequence n + 1, so each worker saw 1 to 400 without gaps, repeats or
    // swaps. That needs numbering and queueing to happen as one step; if two publishers could
    // interleave between them, a higher number might be queued first.
    for (std::size_t n = 0; n < seen[i].size(); ++n) ASSERT_EQ(seen[i][n], n + 1);
  }
}

TEST(TopicSlotControl, CloseAllStopsEveryWorkerAndLeavesTheSlotUsable) {
  auto slot = make_slot();
  slot->close_all();  // no subscribers: nothing happens
  Subscriber sourced;
  Subscriber system;
  slot->insert_subscriber(1, sourced.entry("glove-a"));
  slot->insert_subscriber(2, system.entry());
  slot->close_all();
  EXPECT_EQ(slot->subscriber_count(), 0u);
  // Waits for the signal rather than reading it at once, since the test does not assume that
  // `close_all` has joined the workers when it returns.
  EXPECT_TRUE(sourced.ended.wait()) << "a stopped worker's thread ends by itself";
  EXPECT_TRUE(system.ended.wait());
  slot->publish(Reading{1});
  EXPECT_EQ(slot->latest()->value->value, 1);
  slot->remove_subscriber(1);  // already taken out

  Subscriber later;
  slot->insert_subscriber(3, later.entry());
  slot->publish(Reading{2});
  ASSERT_TRUE(later.log.wait_for_size(1));
  EXPECT_EQ(later.log.entries(), (Entries{"2"}));
  EXPECT_TRUE(sourced.log.entries().empty());
  EXPECT_TRUE(system.log.entries().empty());
}

TEST(TopicSlotControl, CloseForSourcesMatchesExactLabelsAndJoinsTheirWorkers) {
  struct Case {
    const char* name;
    SourceLabelSet sources;
    std::vector<bool> closed;  // per subscriber below
  };
  // Near misses around "glove-a": different letter case, a longer name with the same start, and no
  // label. The columns of `closed` follow this order, so {"glove-a", "glove-b"} closes the first
  // and the last.
  const std::vector<std::optional<std::string>> labels{"glove-a", "Glove-A", "glove-a2", std::nullopt,
                                                       "glove-b"};
  const Case cases[] = {
      {"one source", {"glove-a"}, {true, false, false, false, false}},
      {"two sources", {"glove-a", "glove-b"}, {true, false, false, false, true}},
      {"empty set", {}, {false, false, false, false, false}},
      {"unknown source", {"glove-c"}, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = make_slot();
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      subscribers.push_back(std::make_unique<Subscriber>());
      slot->insert_subscriber(i + 1, subscribers.back()->entry(labels[i]));
    }
    slot->close_for_sources(c.sources);
    // Runs after the close on purpose: clearing for a source whose subscribers are already gone
    // must do no harm, nor may it disturb the rest.
    slot->clear_pending_for_sources(c.sources);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Read without waiting. The probe fires when the worker's thread lets go of its callbacks,
      // so the signal being set already shows that the close waited for the thread.
      EXPECT_EQ(subscribers[i]->ended.is_set(), c.closed[i]) << "subscriber " << i << ": closed means joined";
    }
    slot->publish(Reading{1});
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (!c.closed[i]) {
        EXPECT_TRUE(subscribers[i]->log.wait_for_size(1)) << "subscriber " << i;
      }
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (c.closed[i]) {
        EXPECT_TRUE(subscribers[i]->log.entries().empty()) << "subscriber " << i;
      }
    }
  }
}

TEST(TopicSlotControl, CloseForSourcesFromAMatchingCallbackStopsItsOwnWorkerWithoutWaiting) {
  auto slot = make_slot();
  Subscriber other(DeliveryPolicy::bounded(8));
  test::Signal closed;
  // A plain bool is enough: the callback writes it before it opens `closed`, and the test reads it
  // after waiting for that signal.
  bool other_ended_when_closed = false;
  // Declared after the objects its callback refers to, so it is destroyed first and its worker is
  // joined while they still exist.
  Subscriber self(DeliveryPolicy::bounded(8), -1, [&](int value) {
    if (value != 1) return;
    slot->close_for_sources({"glove-a"});
    other_ended_when_closed = other.ended.is_set();
    closed.notify();
  });
  slot->insert_subscriber(1, self.entry("glove-a"));
  slot->insert_subscriber(2, other.entry("glove-a"));
  slot->publish(Reading{1});
  ASSERT_TRUE(closed.wait()) << "the callback must not wait for its own thread";
  EXPECT_TRUE(other_ended_when_closed) << "other matching workers are joined before the call returns";
  EXPECT_TRUE(self.ended.wait()) << "the calling worker ends after its callback returns";
  EXPECT_EQ(slot->subscriber_count(), 0u);
}

TEST(TopicSlotControl, ClearPendingDropsOnlyLatestOnlyValuesAndKeepsSubscribers) {
  auto slot = make_slot();
  // The three differ in one respect at a time: `bounded` in its policy, `system` in having no
  // label. Holding them on value 1 keeps value 2 in the queues while the clear runs.
  Subscriber latest(DeliveryPolicy::latest_only(), /*block_on=*/1);
  Subscriber bounded(DeliveryPolicy::bounded(8), /*block_on=*/1);
  Subscriber system(DeliveryPolicy::latest_only(), /*block_on=*/1);
  slot->insert_subscriber(1, latest.entry("glove-a"));
  slot->insert_subscriber(2, bounded.entry("glove-a"));
  slot->insert_subscriber(3, system.entry());
  slot->publish(Reading{1});
  ASSERT_TRUE(latest.entered.wait());
  ASSERT_TRUE(bounded.entered.wait());
  ASSERT_TRUE(system.entered.wait());
  slot->publish(Reading{2});
  slot->clear_pending_for_sources({"glove-a"});
  slot->publish(Reading{3});  // queued after the clear: delivered
  for (auto* s : {&latest, &bounded, &system}) s->release.notify();
  ASSERT_TRUE(latest.log.wait_for_size(2));
  ASSERT_TRUE(bounded.log.wait_for_size(3));
  ASSERT_TRUE(system.log.wait_for_size(2));
  EXPECT_EQ(latest.log.entries(), (Entries{"1", "3"}));
  EXPECT_EQ(bounded.log.entries(), (Entries{"1", "2", "3"}));
  // Same log as `latest`, for another reason: the clear leaves this queue alone, but a latest-only
  // queue keeps one value, so 3 replaces 2.
  EXPECT_EQ(system.log.entries(), (Entries{"1", "3"}));
  EXPECT_EQ(slot->subscriber_count(), 3u);

  // With the worker idle there is nothing to drop.
  slot->clear_pending_for_sources({"glove-a"});
  slot->publish(Reading{4});
  EXPECT_TRUE(latest.log.wait_for_size(3));
}

TEST(TopicSlotWrite, WriteHandlerPublishesOrClears) {
  auto slot = make_slot();
  slot->apply_write(TopicWriteRequest<Reading>::write(Reading{5}, 2.25));
  auto latest = slot->latest();
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->value->value, 5);
  EXPECT_EQ(latest->source_time, 2.25);
  apply_write_to(slot, TopicWriteRequest<Reading>::clear());
  EXPECT_EQ(slot->latest(), nullptr);
  // A clear request empties the history without counting as a publication or resetting the count.
  EXPECT_EQ(slot->publication_count(), 1u);

  // An empty slot pointer is accepted by `apply_write_to`, and both kinds of request then have no
  // effect.
  std::shared_ptr<TopicSlot<Reading>> unbound;
  apply_write_to(unbound, TopicWriteRequest<Reading>::write(Reading{6}, 0.0));  // discarded
  apply_write_to(unbound, TopicWriteRequest<Reading>::clear());                 // ignored
}

// Called on the publishing thread, from within `publish`, so what it throws comes out of that
// call. The list needs no lock here because the tests publish from a single thread.
class RecordingObserver final : public SlotDebugObserver<Reading> {
 public:
  std::vector<std::uint64_t> sequences;
  bool fail = false;
  void observe(SharedTopicSample<Reading> sample) override {
    if (fail) throw std::runtime_error("observer failed");
    sequences.push_back(sample->topic_sequence);
  }
};

TEST(TopicSlotDebugObserver, SetOnceAndSeesEveryPublication) {
  auto slot = make_slot();
  EXPECT_FALSE(slot->has_debug_observer());
  slot->publish(Reading{0});
  auto observer = std::make_shared<RecordingObserver>();
  EXPECT_TRUE(slot->set_debug_observer(observer));
  // A slot keeps its first observer: a second one is refused with false, while null is treated as
  // a broken invariant and throws.
  EXPECT_FALSE(slot->set_debug_observer(std::make_shared<RecordingObserver>()));
  EXPECT_THROW(slot->set_debug_observer(nullptr), InvariantFailure);
  EXPECT_TRUE(slot->has_debug_observer());
  slot->publish(Reading{1});
  slot->publish(Reading{2});
  // The first publication happened before the observer was set, so the list starts at topic
  // sequence 2; earlier samples are not replayed.
  EXPECT_EQ(observer->sequences, (std::vector<std::uint64_t>{2, 3}));
}

// A value whose move fails on demand, to stop a publication inside the
// history lock.
struct Fragile {
  bool fail_on_move = false;
  Fragile() = default;
  explicit Fragile(bool fail) : fail_on_move(fail) {}
  // Copying carries the flag over without throwing, so a failing value can be handed to `publish`
  // by copy and fails at a later move.
  Fragile(const Fragile&) = default;
  Fragile(Fragile&& other) : fail_on_move(other.fail_on_move) {
    if (fail_on_move) throw std::runtime_error("move failed");
  }
  static constexpr std::string_view type_name() { return "movra_tests::Fragile"; }
};

TEST(TopicSlotFailure, AFailedHolderPoisonsTheLockWithItsFixedText) {
  // Passes only if the operation throws `InvariantFailure` with exactly this text. An operation
  // that returns normally is recorded as a failure, and an exception of another type leaves the
  // lambda and fails the test.
  auto expect_stop = [](auto&& operation, const std::string& text) {
    try {
      operation();
      ADD_FAILURE() << "expected a stop with: " << text;
    } catch (const InvariantFailure& failure) {
      EXPECT_EQ(failure.what(), text);
    }
  };

  // An observer that fails stops the publication under the publication-order lock.
  auto slot = make_slot();
  auto observer = std::make_shared<RecordingObserver>();
  observer->fail = true;
  ASSERT_TRUE(slot->set_debug_observer(observer));
  // The failing call lets the observer's own exception through. Later publications meet the
  // poisoned lock and stop with the fixed text instead, even though the observer is not reached
  // again.
  EXPECT_THROW(slot->publish(Reading{1}), std::runtime_error);
  expect_stop([&] { slot->publish(Reading{2}); }, "topic publication-order lock should not be poisoned");
  EXPECT_EQ(slot->latest()->value->value, 1) << "the history lock was released before the observer ran";

  // A value that fails while moved into the sample stops under the history lock.
  auto fragile = TopicSlot<Fragile>::create(Topic::create("test/fragile", TopicIdentity::system()), 4,
                                            std::make_shared<TopicClock>());
  Fragile failing(true);
  EXPECT_THROW(fragile->publish(failing), std::runtime_error);
  // Reading and clearing take the same history lock, so one failed publication stops both with the
  // same text. The worker lock is separate, which is why the subscribers can still be closed.
  expect_stop([&] { (void)fragile->latest(); }, "topic history lock should not be poisoned");
  expect_stop([&] { fragile->clear_history(); }, "topic history lock should not be poisoned");
  fragile->close_all();  // the worker lock is sound
}

}  // namespace
}  // namespace movra
