// What a publication and a read of the newest value cost on one topic slot:
// publish with 0, 1, 4 and 16 subscribers (with the publishing thread's heap
// allocations per publication counted) beside bare mutex, deque and
// condition-variable workers fed the same way, and `latest` read by 4
// threads while a publisher writes at 1 kHz beside a mutex-guarded deque; all
// in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "core/topic/topic.hpp"
#include "core/topic/topic_clock.hpp"
#include "core/topic_pubsub/topic_slot.hpp"

namespace {

using movra::DeliveryPolicy;
using movra::SharedTopicSample;
using movra::SubscriberCallbacks;
using movra::SubscriptionHandle;
using movra::TopicSlot;

struct Reading {
  std::int64_t value = 0;
  static constexpr std::string_view type_name() { return "movra_bench::Reading"; }
};

std::shared_ptr<TopicSlot<Reading>> make_slot(const char* key) {
  return TopicSlot<Reading>::create(movra::Topic::create(key, movra::TopicIdentity::system()),
                                    movra::kDefaultTopicHistoryCapacity,
                                    std::make_shared<movra::TopicClock>());
}

// Counts the publishing thread's allocations over the timed loop.
class AllocationCounter {
 public:
  void report(benchmark::State& state) {
    const std::uint64_t allocations = counter_.stop();
    state.counters["allocs_per_op"] =
        state.iterations() > 0 ? static_cast<double>(allocations) / static_cast<double>(state.iterations())
                               : 0.0;
  }

 private:
  movra::bench::AllocationCounter counter_;
};

// Subscribers that do nothing with the value (LatestOnly, so a slow worker
// never piles up values); the cost measured is the publisher's alone.
void BM_SlotPublish(benchmark::State& state) {
  auto slot = make_slot("bench/publish");
  std::vector<SubscriptionHandle> handles;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    handles.push_back(
        slot->subscribe(nullptr, DeliveryPolicy::latest_only(),
                        SubscriberCallbacks<Reading>::create([](SharedTopicSample<Reading> sample) {
                          benchmark::DoNotOptimize(sample->value->value);
                        })));
    handles.back().activate();
  }
  std::int64_t value = 0;
  // The history and the workers' queues grow to their working size first;
  // what is counted is a publication in the steady state.
  for (std::uint64_t i = 0; i <= movra::kDefaultTopicHistoryCapacity; ++i) slot->publish(Reading{++value});
  AllocationCounter counter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(slot->publish(Reading{++value}));
  }
  counter.report(state);
  for (auto& handle : handles) {
    if (!handle.unsubscribe()) state.SkipWithError("unsubscribe refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlotPublish)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.1)->UseRealTime();

// The floor for BM_SlotPublish with subscribers: each of N workers is a
// bare mutex, deque and condition variable; a publication allocates the
// shared value and, per worker, locks, pushes (keeping only the newest, as
// LatestOnly does), unlocks and notifies.
class BareWorkers {
 public:
  explicit BareWorkers(std::size_t count) : workers_(count) {
    for (auto& worker : workers_) {
      worker.thread = std::thread([&worker] {
        std::unique_lock lock(worker.mutex);
        for (;;) {
          worker.wake.wait(lock, [&] { return !worker.queue.empty() || worker.stop; });
          if (worker.queue.empty()) return;
          auto value = std::move(worker.queue.front());
          worker.queue.pop_front();
          lock.unlock();
          benchmark::DoNotOptimize(value->value);
          value.reset();
          lock.lock();
        }
      });
    }
  }
  BareWorkers(const BareWorkers&) = delete;
  BareWorkers& operator=(const BareWorkers&) = delete;
  ~BareWorkers() {
    for (auto& worker : workers_) {
      {
        std::lock_guard lock(worker.mutex);
        worker.stop = true;
        worker.queue.clear();
      }
      worker.wake.notify_one();
      worker.thread.join();
    }
  }

  void publish(std::shared_ptr<const Reading> value) {
    for (auto& worker : workers_) {
      {
        std::lock_guard lock(worker.mutex);
        worker.queue.clear();
        worker.queue.push_back(value);
      }
      worker.wake.notify_one();
    }
  }

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<const Reading>> queue;
    bool stop = false;
    std::thread thread;
  };
  std::deque<Worker> workers_;
};

void BM_BareWorkersPush(benchmark::State& state) {
  BareWorkers workers(static_cast<std::size_t>(state.range(0)));
  std::int64_t value = 0;
  AllocationCounter counter;
  for (auto _ : state) {
    workers.publish(std::make_shared<const Reading>(Reading{++value}));
  }
  counter.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWorkersPush)->Arg(1)->Arg(4)->Arg(16)->MinTime(0.1)->UseRealTime();

// The floor for a bounded history: one lock, one push, one pop once full.
void BM_MutexDequePush(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::shared_ptr<const Reading>> history;
  std::int64_t value = 0;
  AllocationCounter counter;
  for (auto _ : state) {
    auto shared = std::make_shared<const Reading>(Reading{++value});
    std::lock_guard lock(mutex);
    history.push_back(std::move(shared));
    if (history.size() > movra::kDefaultTopicHistoryCapacity) history.pop_front();
  }
  counter.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequePush)->MinTime(0.1)->UseRealTime();

// A background thread that calls `tick` every millisecond until stopped.
class Ticker {
 public:
  template <class F>
  explicit Ticker(F tick)
      : thread_([this, tick = std::move(tick)]() mutable {
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load(std::memory_order_relaxed)) {
            tick();
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
          }
        }) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Shared by the benchmark's reader threads; thread 0 sets it up and tears it
// down outside the timed loop (the library holds every thread at the loop's
// start and end).
std::shared_ptr<TopicSlot<Reading>> latest_slot;
std::unique_ptr<Ticker> latest_publisher;

void BM_SlotLatestUnder1kHzPublisher(benchmark::State& state) {
  if (state.thread_index() == 0) {
    latest_slot = make_slot("bench/latest");
    latest_slot->publish(Reading{0});
    latest_publisher = std::make_unique<Ticker>(
        [slot = latest_slot, value = std::int64_t{0}]() mutable { slot->publish(Reading{++value}); });
  }
  for (auto _ : state) {
    auto sample = latest_slot->latest();
    benchmark::DoNotOptimize(sample->value->value);
  }
  if (state.thread_index() == 0) {
    latest_publisher.reset();
    latest_slot.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlotLatestUnder1kHzPublisher)->Threads(4)->MinTime(0.1)->UseRealTime();

std::mutex deque_mutex;
std::deque<std::shared_ptr<const Reading>> deque_history;
std::unique_ptr<Ticker> deque_publisher;

void BM_MutexDequeBackUnder1kHzPublisher(benchmark::State& state) {
  if (state.thread_index() == 0) {
    {
      std::lock_guard lock(deque_mutex);
      deque_history.clear();
      deque_history.push_back(std::make_shared<const Reading>(Reading{0}));
    }
    deque_publisher = std::make_unique<Ticker>([value = std::int64_t{0}]() mutable {
      auto shared = std::make_shared<const Reading>(Reading{++value});
      std::lock_guard lock(deque_mutex);
      deque_history.push_back(std::move(shared));
      if (deque_history.size() > movra::kDefaultTopicHistoryCapacity) deque_history.pop_front();
    });
  }
  for (auto _ : state) {
    std::shared_ptr<const Reading> newest;
    {
      std::lock_guard lock(deque_mutex);
      newest = deque_history.back();
    }
    benchmark::DoNotOptimize(newest->value);
  }
  if (state.thread_index() == 0) {
    deque_publisher.reset();
    std::lock_guard lock(deque_mutex);
    deque_history.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequeBackUnder1kHzPublisher)->Threads(4)->MinTime(0.1)->UseRealTime();

}  // namespace
