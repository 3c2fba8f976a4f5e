/*
 * Exercises the buffer that maps topic keys to typed slots, from its creation with capacities to
 * passes that clear or close subscribers across slots. Most tests build a buffer with
 * `make_buffer`, ask it for slots by topic and value type, and compare the returned pointers,
 * because sharing one slot per key is what connects publishers to readers. Refused requests are
 * checked by their error value and text, and by what they leave behind in the list of slots. The
 * close and clear tests insert labelled callback workers into slots and then pass source ids to
 * the buffer, so a label must spell the same text as the source id it stands for.
 */
#include "core/topic_pubsub/topic_buffer.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/models/status.hpp"
#include "core/topic_pubsub/tests/test_support.hpp"

namespace movra {
namespace {

using test::source;
using test::target;

// For capacities that `create` accepts: the result is unwrapped straight after the expectation.
// Tests of refused capacities call `TopicBuffer::create` themselves.
std::shared_ptr<TopicBuffer> make_buffer(std::uint64_t default_capacity = kDefaultTopicHistoryCapacity,
                                         std::map<std::string, std::uint64_t> capacities = {}) {
  auto buffer = TopicBuffer::create(default_capacity, std::move(capacities));
  EXPECT_TRUE(buffer.has_value());
  return *buffer;
}

// Builds the topic whose key embeds the source id, so "glove-b" gives "device/glove-b/status".
// Capacity entries in these tests are written against that full key, not against the id.
Topic status_topic(const char* id) { return Topic::source(source(id), device_status_topic_key); }

TEST(TopicBufferCreate, RefusesZeroCapacities) {
  struct Case {
    std::uint64_t default_capacity;
    std::map<std::string, std::uint64_t> capacities;
    std::string message;
  };
  // Each case pins which zero is reported when several could be. In the second, the default and
  // "a" are both zero and the default wins. In the third, "c" is listed first, but the map
  // iterates in byte order B, a/x, b, c; "B" holds a valid 1, so "a/x" is the first zero met.
  const Case cases[] = {
      {0, {}, "default_capacity must be positive, got 0"},
      {0, {{"a", 0}}, "default_capacity must be positive, got 0"},
      {4, {{"c", 0}, {"b", 3}, {"a/x", 0}, {"B", 1}}, "capacity for a/x must be positive, got 0"},
  };
  for (const auto& c : cases) {
    auto buffer = TopicBuffer::create(c.default_capacity, c.capacities);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error().message(), c.message);
  }
  // One is the smallest capacity accepted. Naming a capacity for "a" does not create its slot;
  // slots appear when they are first requested.
  auto valid = TopicBuffer::create(1, {{"a", 1}});
  ASSERT_TRUE(valid.has_value());
  EXPECT_TRUE((*valid)->slot_controls().empty());
}

TEST(TopicBufferSlot, OneSlotPerKeyWithItsCapacity) {
  // The entry of 2 applies to glove-a by its exact key, while glove-b further down has no entry
  // and falls back to the default of 128.
  auto buffer = make_buffer(128, {{"device/glove-a/status", 2}});
  auto first = buffer->slot<DeviceStatus>(status_topic("glove-a"));
  auto second = buffer->slot<DeviceStatus>(status_topic("glove-a"));
  ASSERT_TRUE(first && second);
  // Compares pointers, so this holds just when both requests returned the same slot object. The
  // publication through `second` that is then read through `first` shows the same sharing from the
  // outside.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->capacity(), 2u);
  EXPECT_EQ((*first)->publication_count(), 0u) << "a reader's request creates an empty slot";
  EXPECT_EQ((*first)->latest(), nullptr);
  DeviceStatus status;
  status.device_type = "glove";
  (*second)->publish(status);
  EXPECT_EQ((*first)->latest()->value->device_type, "glove");

  auto other = buffer->slot<DeviceStatus>(status_topic("glove-b"));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->capacity(), 128u);
  EXPECT_EQ((*other)->key(), "device/glove-b/status");
}

TEST(TopicBufferSlot, KeysAreComparedByteForByte) {
  auto buffer = make_buffer();
  // Three spellings that a normalising lookup would merge: the second adds a trailing slash, the
  // third differs in letter case. They share identity and value type, so the key text alone has to
  // keep the slots apart.
  const Topic keys[] = {
      Topic::create("diagnostics/events", TopicIdentity::system()),
      Topic::create("diagnostics/events/", TopicIdentity::system()),
      Topic::create("Diagnostics/Events", TopicIdentity::system()),
  };
  std::vector<std::shared_ptr<TopicSlot<DiagnosticEvent>>> slots;
  for (const auto& key : keys) slots.push_back(*buffer->slot<DiagnosticEvent>(key));
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[0], slots[2]);
  EXPECT_NE(slots[1], slots[2]);
  // Listed in ascending byte order: upper case first, a key before its extensions.
  const auto controls = buffer->slot_controls();
  ASSERT_EQ(controls.size(), 3u);
  // `slot_controls` hands out pointers to the untyped base, so the typed slots are cast to it
  // before comparing. The expected order of indices is 2, 0, 1, which differs from the order of
  // creation.
  EXPECT_EQ(controls[0], std::static_pointer_cast<TopicSlotControl>(slots[2]));
  EXPECT_EQ(controls[1], std::static_pointer_cast<TopicSlotControl>(slots[0]));
  EXPECT_EQ(controls[2], std::static_pointer_cast<TopicSlotControl>(slots[1]));
}

TEST(TopicBufferSlot, RefusesAnotherValueTypeOrIdentity) {
  auto buffer = make_buffer();
  const Topic glove_a = status_topic("glove-a");
  // This first request fixes both the value type and the identity of the key; the requests below
  // vary one or both of them against it.
  auto bound = buffer->slot<DeviceStatus>(glove_a);
  ASSERT_TRUE(bound);

  const std::string type_text =
      "topic device/glove-a/status stores movra_sdk_core::models::status::DeviceStatus, but "
      "movra_sdk_core::models::diagnostics::DiagnosticEvent was requested";
  auto other_type = buffer->slot<DiagnosticEvent>(glove_a);
  ASSERT_FALSE(other_type);
  // The error is checked as a structured value and again as text, so neither the fields nor the
  // wording can change unnoticed.
  EXPECT_EQ(other_type.error(), TopicError(TopicError::TopicTypeMismatch{
                                    .key = "device/glove-a/status",
                                    .stored = "movra_sdk_core::models::status::DeviceStatus",
                                    .requested = "movra_sdk_core::models::diagnostics::DiagnosticEvent"}));
  EXPECT_EQ(other_type.error().message(), type_text);
  // The type is checked first, whatever the identity.
  auto both = buffer->slot<DiagnosticEvent>(Topic::create("device/glove-a/status", TopicIdentity::system()));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), type_text);

  // Here the value type matches the binding and the identity alone differs, so the lookup gets
  // past the type check and reports the identity.
  auto system = buffer->slot<DeviceStatus>(Topic::create("device/glove-a/status", TopicIdentity::system()));
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message(), "topic device/glove-a/status is already bound to another identity");

  // Keys encode their identity, so a key can only be asked for under its own
  // identity or under the system identity.
  const Topic route = Topic::route(source("glove-a"), target("hand.~.left"), output_joint_angles_topic_key);
  // Binds a second key, this time of a route, to show that the identity check is not special to
  // source topics. It is also the second slot in the final count.
  ASSERT_TRUE(buffer->slot<std::string>(route));
  auto as_system = buffer->slot<std::string>(Topic::create(route.key(), TopicIdentity::system()));
  ASSERT_FALSE(as_system);
  EXPECT_EQ(as_system.error(), TopicError(TopicError::TopicIdentityMismatch{.key = route.key()}));

  // Refusals change nothing: the first binding still answers.
  auto again = buffer->slot<DeviceStatus>(glove_a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bound);
  // Two slots are left, one for glove-a and one for the route. The four refused requests added
  // none.
  EXPECT_EQ(buffer->slot_controls().size(), 2u);
}

TEST(TopicBufferSlot, ConcurrentFirstRequestsCreateOneSlot) {
  auto buffer = make_buffer();
  constexpr int kThreads = 8;
  // Lines the threads up so that their first requests overlap as closely as possible; without it
  // an early thread could create the slot before the others even start.
  std::barrier start(kThreads);
  // Sized before the threads start, so the vector never reallocates while they run. Each thread
  // writes its own element and the joins come before the reads, so no lock is needed.
  std::vector<std::shared_ptr<TopicSlot<DeviceStatus>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto slot = buffer->slot<DeviceStatus>(status_topic("glove-a"));
      // A refused request is stored as null. The check on `got[0]` together with the comparisons
      // against it then covers a refusal in whichever thread it happened.
      got[static_cast<std::size_t>(i)] = slot ? *slot : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& slot : got) EXPECT_EQ(slot, got[0]);
  EXPECT_EQ(buffer->slot_controls().size(), 1u);

  // With two value types racing for a new key, exactly one wins.
  std::barrier race(2);
  // The placeholders hold an identity mismatch on purpose. The last check asks for a type
  // mismatch, so a result that was never assigned could not pass for the loser's refusal.
  std::expected<std::shared_ptr<TopicSlot<DeviceStatus>>, TopicError> status =
      std::unexpected(TopicError(TopicError::TopicIdentityMismatch{}));
  std::expected<std::shared_ptr<TopicSlot<DiagnosticEvent>>, TopicError> event =
      std::unexpected(TopicError(TopicError::TopicIdentityMismatch{}));
  std::thread a([&] {
    race.arrive_and_wait();
    status = buffer->slot<DeviceStatus>(status_topic("glove-z"));
  });
  std::thread b([&] {
    race.arrive_and_wait();
    event = buffer->slot<DiagnosticEvent>(status_topic("glove-z"));
  });
  a.join();
  b.join();
  // On two bools, "not equal" means exactly one request succeeded; both winning or both losing
  // fails here. Which one wins is left to the scheduler, so the next line picks the error of
  // whichever lost.
  EXPECT_NE(status.has_value(), event.has_value());
  const TopicError& refusal = status ? event.error() : status.error();
  EXPECT_TRUE(std::holds_alternative<TopicError::TopicTypeMismatch>(refusal.value()));
}

TEST(TopicBufferClose, PassesReachEverySlotBySource) {
  auto buffer = make_buffer();
  auto a = *buffer->slot<DeviceStatus>(status_topic("glove-a"));
  auto b = *buffer->slot<DeviceStatus>(status_topic("glove-b"));
  auto events = *buffer->slot<DiagnosticEvent>(diagnostics_events_topic());
  // The callbacks do nothing, since this test looks at subscriber counts alone. Each value type
  // needs its own callbacks object, hence the two helpers.
  auto spawn = [] {
    return CallbackWorker::spawn(
        SubscriberCallbacks<DeviceStatus>::create([](SharedTopicSample<DeviceStatus>) {}),
        CallbackPanicContext{}, DeliveryPolicy::latest_only());
  };
  auto spawn_event = [] {
    return CallbackWorker::spawn(
        SubscriberCallbacks<DiagnosticEvent>::create([](SharedTopicSample<DiagnosticEvent>) {}),
        CallbackPanicContext{}, DeliveryPolicy::latest_only());
  };
  // Id 1 is used in all three slots because subscriber ids are kept per slot. The label decides
  // which source passes reach the entry; the diagnostics subscriber has none and belongs to no
  // source.
  a->insert_subscriber(1, {"glove-a", spawn()});
  b->insert_subscriber(1, {"glove-b", spawn()});
  events->insert_subscriber(1, {std::nullopt, spawn_event()});

  const SourceId closing[] = {source("glove-a")};
  buffer->clear_pending_for_sources(closing);
  // Clearing drops queued values but keeps the subscriber in place; closing, next, is what takes
  // it out.
  EXPECT_EQ(a->subscriber_count(), 1u);
  buffer->close_for_sources(closing);
  EXPECT_EQ(a->subscriber_count(), 0u);
  EXPECT_EQ(b->subscriber_count(), 1u);
  EXPECT_EQ(events->subscriber_count(), 1u);
  // Unlike the pass by source, this also takes out the subscriber without a label.
  buffer->close_all();
  EXPECT_EQ(b->subscriber_count(), 0u);
  EXPECT_EQ(events->subscriber_count(), 0u);
}

// A lost link publishes the source's status ("connected" false) just before
// the runtime clears what the source's subscribers still have queued: the
// clear drops the source's other values but keeps its newest status, or a
// status subscriber would never hear of the loss.
TEST(TopicBufferClear, ClearPendingKeepsTheNewestStatusOfTheSource) {
  auto buffer = make_buffer();
  auto status = *buffer->slot<DeviceStatus>(status_topic("glove-a"));
  auto frames = *buffer->slot<std::string>(Topic::source(source("glove-a"), device_telemetry_topic_key));
  // Declared before `join_at_end`, and therefore destroyed after it, because the callbacks use
  // these signals and logs by reference until their workers are joined.
  test::Signal status_busy;
  test::Signal frame_busy;
  test::Signal release;
  test::Log statuses;
  test::Log frame_texts;
  auto status_worker = CallbackWorker::spawn(
      SubscriberCallbacks<DeviceStatus>::create([&](SharedTopicSample<DeviceStatus> sample) {
        // Holds the worker on the first status alone. The later "lost" status passes straight
        // through, so it needs no second release.
        if (sample->value->connected) {
          status_busy.notify();
          EXPECT_TRUE(release.wait());
        }
        statuses.add(sample->value->connected ? "connected" : "lost");
      }),
      CallbackPanicContext{}, DeliveryPolicy::latest_only());
  auto frame_worker = CallbackWorker::spawn(
      SubscriberCallbacks<std::string>::create([&](SharedTopicSample<std::string> sample) {
        if (*sample->value == "1") {
          frame_busy.notify();
          EXPECT_TRUE(release.wait());
        }
        frame_texts.add(*sample->value);
      }),
      CallbackPanicContext{}, DeliveryPolicy::latest_only());
  // However the test ends, no callback outlives what it refers to.
  struct JoinAtEnd {
    test::Signal& release;
    std::vector<std::shared_ptr<CallbackWorker>> workers;
    ~JoinAtEnd() {
      // Opens the signal before joining, since a worker still held in its callback could not end
      // until its own wait ran out.
      release.notify();
      for (auto& worker : workers) worker->stop_and_join();
    }
  } join_at_end{release, {status_worker, frame_worker}};
  status->insert_subscriber(1, {"glove-a", status_worker});
  frames->insert_subscriber(1, {"glove-a", frame_worker});

  DeviceStatus value;
  value.connected = true;
  status->publish(value);
  frames->publish("1");
  // Both first values must have left their queues before the next ones are published. Otherwise a
  // still queued "1" could be replaced or cleared, and the logs would no longer show what the
  // clear did.
  ASSERT_TRUE(status_busy.wait());
  ASSERT_TRUE(frame_busy.wait());
  value.connected = false;
  status->publish(value);  // queued behind the busy callback
  frames->publish("2");
  const SourceId lost[] = {source("glove-a")};
  // At this point "lost" and frame "2" are each waiting behind a held callback under the same
  // latest-only policy and the same label. The topic is what makes the clear treat them
  // differently.
  buffer->clear_pending_for_sources(lost);
  release.notify();
  ASSERT_TRUE(statuses.wait_for_size(2));
  EXPECT_EQ(statuses.entries(), (std::vector<std::string>{"connected", "lost"}));
  ASSERT_TRUE(frame_texts.wait_for_size(1));
  frames->publish("3");  // only delivered once the worker is idle again
  ASSERT_TRUE(frame_texts.wait_for_size(2));
  EXPECT_EQ(frame_texts.entries(), (std::vector<std::string>{"1", "3"})) << "the queued frame is dropped";
}

}  // namespace
}  // namespace movra
