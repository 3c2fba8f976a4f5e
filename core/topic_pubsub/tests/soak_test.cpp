// A bounded soak of the topic bus: two publishers at about 1 kHz on two
// source topics and one system topic, eight subscriptions of mixed delivery
// policies, and a churn thread that subscribes, unsubscribes and closes the
// sources' subscribers at random while values flow. What must hold throughout:
// each worker sees its topic's values in strictly increasing topic_sequence,
// a Once worker delivers at most one value, nothing deadlocks, and every
// worker thread has ended by the time the last handle is gone.
//
// MOVRA_SOAK_SECONDS shortens (or lengthens) the run; the default is 10 s in
// an optimised build and 3 s otherwise, so sanitizer runs stay short.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/topic_pubsub/tests/test_support.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;

struct Tick {
  std::uint64_t publisher = 0;
  static constexpr std::string_view type_name() { return "movra_tests::Tick"; }
};

std::chrono::milliseconds soak_duration() {
#ifdef NDEBUG
  std::chrono::milliseconds duration = 10s;
#else
  std::chrono::milliseconds duration = 3s;
#endif
  if (const char* text = std::getenv("MOVRA_SOAK_SECONDS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0.0 && seconds <= 600.0) {
      duration = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
    }
  }
  return duration;
}

// Ends the process when the test has not finished in time, so that a
// deadlock fails the run instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit)
      : thread_([this, limit] {
          if (!done_.wait(limit)) {
            std::fprintf(stderr, "soak test did not finish within %lld ms: deadlock suspected\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    done_.notify();
    thread_.join();
  }

 private:
  test::Signal done_;
  std::thread thread_;
};

// What one worker's callbacks saw. A fresh record per subscription, written
// only on that subscription's worker thread.
struct Record {
  std::atomic<std::uint64_t> last_sequence{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> order_faults{0};
  std::atomic<std::uint64_t> losses{0};
};

// Counts the callback objects alive; they are destroyed on the worker thread
// as it ends, so zero at the end means every worker thread ended.
struct LiveProbe {
  explicit LiveProbe(std::atomic<int>* live) : live(live) { live->fetch_add(1); }
  LiveProbe(const LiveProbe&) = delete;
  LiveProbe& operator=(const LiveProbe&) = delete;
  ~LiveProbe() { live->fetch_sub(1); }
  std::atomic<int>* live;
};

struct SoakSubscriber {
  std::size_t slot;  // index into the soak's slots
  DeliveryPolicy policy;
  std::optional<SubscriptionHandle> handle;
  std::shared_ptr<Record> record;
  std::vector<std::shared_ptr<Record>> finished;
};

// Runs `body` on a thread that reports its end, so the test can wait for it
// with a bound before joining.
class Worker {
 public:
  template <class F>
  explicit Worker(F body)
      : thread_([this, body = std::move(body)]() mutable {
          body();
          ended_.notify();
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Joins the thread once it has ended. A thread still running after
  // `timeout` is stuck: the process ends with a message, since the test can
  // neither join it nor safely leave it running.
  void finish(const char* name, std::chrono::milliseconds timeout) {
    if (!ended_.wait(timeout)) {
      std::fprintf(stderr, "%s did not end within %lld ms: deadlock suspected\n", name,
                   static_cast<long long>(timeout.count()));
      std::fflush(stderr);
      std::abort();
    }
    thread_.join();
  }
  ~Worker() {
    if (thread_.joinable()) finish("soak thread", 10000ms);
  }

 private:
  test::Signal ended_;
  std::thread thread_;
};

TEST(TopicBusSoak, PublishersSubscribersAndChurnKeepOrderAndEnd) {
  const auto duration = soak_duration();
  Watchdog watchdog(duration + 30s);

  auto buffer = *TopicBuffer::create(64);
  const std::array<SourceId, 2> sources{*SourceId::create("glove-a"), *SourceId::create("glove-b")};
  const std::array<std::shared_ptr<TopicSlot<Tick>>, 3> slots{
      *buffer->slot<Tick>(Topic::create("soak/glove-a/ticks", TopicIdentity::source(sources[0]))),
      *buffer->slot<Tick>(Topic::create("soak/glove-b/ticks", TopicIdentity::source(sources[1]))),
      *buffer->slot<Tick>(Topic::create("soak/system/ticks", TopicIdentity::system())),
  };
  auto hub = std::make_shared<test::RecordingSink>();
  std::atomic<int> live_callbacks{0};

  std::array<SoakSubscriber, 8> subscribers{{
      {0, DeliveryPolicy::latest_only(), {}, {}, {}},
      {0, DeliveryPolicy::bounded(4), {}, {}, {}},
      {0, DeliveryPolicy::once(), {}, {}, {}},
      {1, DeliveryPolicy::latest_only(), {}, {}, {}},
      {1, DeliveryPolicy::bounded(16), {}, {}, {}},
      {2, DeliveryPolicy::latest_only(), {}, {}, {}},
      {2, DeliveryPolicy::bounded(2), {}, {}, {}},
      {2, DeliveryPolicy::once(), {}, {}, {}},
  }};

  auto subscribe = [&](SoakSubscriber& s) {
    auto record = std::make_shared<Record>();
    auto probe = std::make_shared<LiveProbe>(&live_callbacks);
    auto callbacks = SubscriberCallbacks<Tick>::create([record, probe](SharedTopicSample<Tick> sample) {
                       const std::uint64_t seen = sample->topic_sequence;
                       if (seen <= record->last_sequence.load(std::memory_order_relaxed)) {
                         record->order_faults.fetch_add(1, std::memory_order_relaxed);
                       }
                       record->last_sequence.store(seen, std::memory_order_relaxed);
                       const std::uint64_t n = record->delivered.fetch_add(1, std::memory_order_relaxed) + 1;
                       // Now and then a slow callback, so queues fill and
                       // Bounded workers evict.
                       if (n % 64 == 0) std::this_thread::sleep_for(3ms);
                     }).with_loss_callback([record, probe](std::uint64_t dropped) {
      record->losses.fetch_add(dropped, std::memory_order_relaxed);
    });
    s.handle.emplace(slots[s.slot]->subscribe(hub, s.policy, std::move(callbacks)));
    s.handle->activate();
    s.record = std::move(record);
  };
  auto unsubscribe = [&](SoakSubscriber& s) {
    auto result = s.handle->unsubscribe();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(s.handle->state(), SubscriptionState::Unsubscribed);
    s.handle.reset();
    s.finished.push_back(std::move(s.record));
  };

  for (auto& s : subscribers) subscribe(s);

  std::atomic<bool> stop{false};
  std::array<std::atomic<std::uint64_t>, 3> published{};

  auto publisher = [&](std::size_t own_slot, std::uint64_t id) {
    return [&, own_slot, id] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        slots[own_slot]->publish(Tick{id});
        published[own_slot].fetch_add(1, std::memory_order_relaxed);
        slots[2]->publish(Tick{id});
        published[2].fetch_add(1, std::memory_order_relaxed);
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    };
  };

  // Counted by the churn thread and read by the test's own while it runs.
  std::atomic<std::uint64_t> churn_ops{0};
  std::atomic<std::uint64_t> closes{0};
  auto churn = [&] {
    std::mt19937 rng(20261215u);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> which(0, subscribers.size() - 1);
    std::uniform_int_distribution<std::size_t> which_source(0, sources.size() - 1);
    while (!stop.load(std::memory_order_relaxed)) {
      const int roll = pick(rng);
      if (roll < 80) {
        SoakSubscriber& s = subscribers[which(rng)];
        if (s.handle) {
          unsubscribe(s);
        } else {
          subscribe(s);
        }
      } else if (roll < 95) {
        // Stops and joins the workers of one source's subscribers; their
        // handles stay until the churn unsubscribes them.
        const SourceId closing[] = {sources[which_source(rng)]};
        buffer->close_for_sources(closing);
        ++closes;
      } else {
        const SourceId clearing[] = {sources[which_source(rng)]};
        buffer->clear_pending_for_sources(clearing);
      }
      ++churn_ops;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(rng) * 20));
    }
  };

  {
    Worker first(publisher(0, 1));
    Worker second(publisher(1, 2));
    Worker churner(churn);

    // The soak lasts its duration and until the churn has done enough to
    // mean something: a busy machine can slow the churn far below its pace.
    const auto ends = std::chrono::steady_clock::now() + duration;
    const auto gives_up = ends + 20s;
    for (auto now = std::chrono::steady_clock::now();
         now < gives_up && (now < ends || churn_ops.load() <= 100u || closes.load() == 0u);
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(10ms);
    }
    stop.store(true);

    first.finish("first publisher", 10s);
    second.finish("second publisher", 10s);
    churner.finish("churn thread", 10s);
  }

  for (auto& s : subscribers) {
    if (s.handle) unsubscribe(s);
  }

  EXPECT_EQ(live_callbacks.load(), 0) << "a worker thread outlived its subscription";
  for (const auto& slot : slots) EXPECT_EQ(slot->subscriber_count(), 0u);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i]->publication_count(), published[i].load()) << slots[i]->key();
  }
  EXPECT_GT(churn_ops.load(), 100u);
  EXPECT_GT(closes.load(), 0u);

  std::uint64_t delivered = 0;
  std::uint64_t losses = 0;
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    const SoakSubscriber& s = subscribers[i];
    ASSERT_FALSE(s.finished.empty());
    for (const auto& record : s.finished) {
      EXPECT_EQ(record->order_faults.load(), 0u) << "subscriber " << i;
      if (s.policy.tag == DeliveryPolicy::Tag::Once) {
        EXPECT_LE(record->delivered.load(), 1u) << "subscriber " << i;
      }
      if (s.policy.tag != DeliveryPolicy::Tag::Bounded) {
        EXPECT_EQ(record->losses.load(), 0u) << "subscriber " << i;
      }
      delivered += record->delivered.load();
      losses += record->losses.load();
    }
  }
  EXPECT_GT(delivered, 0u);
  // No callback fails, so nothing reaches the hub.
  EXPECT_TRUE(hub->events().empty());
  std::printf(
      "soak: %lld ms, published %llu/%llu/%llu, delivered %llu, bounded losses %llu, churn ops %llu, "
      "closes %llu\n",
      static_cast<long long>(duration.count()), static_cast<unsigned long long>(published[0].load()),
      static_cast<unsigned long long>(published[1].load()),
      static_cast<unsigned long long>(published[2].load()), static_cast<unsigned long long>(delivered),
      static_cast<unsigned long long>(losses), static_cast<unsigned long long>(churn_ops.load()),
      static_cast<unsigned long long>(closes.load()));
}

}  // namespace
}  // namespace movra
