// What a callback worker costs between the publisher and the subscriber's
// callback, per delivery policy, beside the plain mutex + condition-variable
// hand-off it replaces: the latency from enqueue to the callback (median and
// p99 as counters), the throughput of a publisher that never waits, and the
// publisher's enqueue cost while the callback sleeps, which must not grow
// with the sleep.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/topic_pubsub/callback_worker.hpp"

namespace {

using movra::CallbackPanicContext;
using movra::CallbackWorker;
using movra::DeliveryPolicy;
using movra::SharedTopicSample;
using movra::SubscriberCallbacks;
using movra::TopicSample;
using Clock = std::chrono::steady_clock;

struct Stamp {
  std::int64_t enqueued_ns = 0;
  static constexpr std::string_view type_name() { return "movra_bench::Stamp"; }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

SharedTopicSample<Stamp> make_sample(std::uint64_t sequence, std::int64_t enqueued_ns = 0) {
  static const auto key = std::make_shared<const std::string>("bench/stamps");
  auto sample = std::make_shared<TopicSample<Stamp>>();
  sample->key = key;
  sample->value = std::make_shared<const Stamp>(Stamp{enqueued_ns});
  sample->observation_sequence = sequence;
  sample->topic_sequence = sequence;
  return sample;
}

CallbackPanicContext bench_context() {
  CallbackPanicContext context;
  context.endpoint = "system";
  context.topic_key = "bench/stamps";
  return context;
}

DeliveryPolicy policy_of(std::int64_t arg) {
  switch (arg) {
    case 0:
      return DeliveryPolicy::latest_only();
    case 1:
      return DeliveryPolicy::once();
    default:
      return DeliveryPolicy::bounded(1024);
  }
}

const char* policy_label(std::int64_t arg) {
  switch (arg) {
    case 0:
      return "latest_only";
    case 1:
      return "once";
    default:
      return "bounded(1024)";
  }
}

// Latencies recorded by the consumer, one per delivered value.
struct LatencyLog {
  std::mutex mutex;
  std::vector<std::int64_t> samples;
  std::atomic<std::uint64_t> delivered{0};

  void record(std::int64_t enqueued_ns) {
    const std::int64_t latency = now_ns() - enqueued_ns;
    {
      std::lock_guard lock(mutex);
      samples.push_back(latency);
    }
    delivered.fetch_add(1, std::memory_order_release);
  }
  // Waits (spinning with yields) until `count` values arrived; false after 2 s.
  bool wait_for(std::uint64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (delivered.load(std::memory_order_acquire) < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void report(benchmark::State& state) {
    std::lock_guard lock(mutex);
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
      const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
      return static_cast<double>(samples[index]);
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
  }
};

SubscriberCallbacks<Stamp> recording_callbacks(const std::shared_ptr<LatencyLog>& log) {
  return SubscriberCallbacks<Stamp>::create(
      [log](SharedTopicSample<Stamp> sample) { log->record(sample->value->enqueued_ns); });
}

// One value at a time: enqueue, then wait until the callback has seen it.
// A Once worker delivers one value in its life, so it gets a fresh worker per
// value (spawned and joined outside the timed region).
void BM_WorkerEnqueueToCallbackLatency(benchmark::State& state) {
  const DeliveryPolicy policy = policy_of(state.range(0));
  state.SetLabel(policy_label(state.range(0)));
  auto log = std::make_shared<LatencyLog>();
  log->samples.reserve(static_cast<std::size_t>(state.max_iterations));
  const bool fresh_each = policy.tag == DeliveryPolicy::Tag::Once;
  std::shared_ptr<CallbackWorker> worker;
  if (!fresh_each) worker = CallbackWorker::spawn(recording_callbacks(log), bench_context(), policy);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    if (fresh_each) {
      state.PauseTiming();
      if (worker) worker->stop_and_join();
      worker = CallbackWorker::spawn(recording_callbacks(log), bench_context(), policy);
      state.ResumeTiming();
    }
    ++sequence;
    worker->enqueue(make_sample(sequence, now_ns()));
    if (!log->wait_for(sequence)) {
      state.SkipWithError("value not delivered within 2 s");
      break;
    }
  }
  worker->stop_and_join();
  log->report(state);
}
BENCHMARK(BM_WorkerEnqueueToCallbackLatency)->Arg(0)->Arg(1)->Arg(2)->Iterations(2000)->UseRealTime();

// The same one-at-a-time hand-off through a mutex, a condition variable and
// a deque, with a consumer thread of its own.
void BM_MutexCondVarHandOffLatency(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::int64_t> queue;
  bool stopping = false;
  LatencyLog log;
  log.samples.reserve(static_cast<std::size_t>(state.max_iterations));
  std::thread consumer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      const std::int64_t enqueued = queue.front();
      queue.pop_front();
      lock.unlock();
      log.record(enqueued);
      lock.lock();
    }
  });
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    {
      std::lock_guard lock(mutex);
      queue.push_back(now_ns());
    }
    wake.notify_one();
    if (!log.wait_for(sequence)) {
      state.SkipWithError("value not delivered within 2 s");
      break;
    }
  }
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  consumer.join();
  log.report(state);
}
BENCHMARK(BM_MutexCondVarHandOffLatency)->Iterations(2000)->UseRealTime();

// A publisher that enqueues as fast as it can; the callback does no work.
// items_per_second is the enqueue rate; delivered_per_second what reached the
// callback (LatestOnly and Bounded may drop under this load, by design).
void BM_WorkerThroughput(benchmark::State& state) {
  const DeliveryPolicy policy = policy_of(state.range(0));
  state.SetLabel(policy_label(state.range(0)));
  auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto worker =
      CallbackWorker::spawn(SubscriberCallbacks<Stamp>::create([delivered](SharedTopicSample<Stamp>) {
                              delivered->fetch_add(1, std::memory_order_relaxed);
                            }),
                            bench_context(), policy);
  const auto sample = make_sample(1);
  const auto started = Clock::now();
  for (auto _ : state) {
    worker->enqueue(sample);
  }
  const std::uint64_t seen = delivered->load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  worker->stop_and_join();
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered_per_second"] = seconds > 0 ? static_cast<double>(seen) / seconds : 0.0;
}
BENCHMARK(BM_WorkerThroughput)->Arg(0)->Arg(1)->Arg(2)->MinTime(0.1)->UseRealTime();

void BM_MutexCondVarThroughput(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<SharedTopicSample<Stamp>> queue;
  bool stopping = false;
  std::atomic<std::uint64_t> delivered{0};
  std::thread consumer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto value = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      value.reset();
      delivered.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
  });
  const auto sample = make_sample(1);
  const auto started = Clock::now();
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(sample);
    }
    wake.notify_one();
  }
  const std::uint64_t seen = delivered.load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  {
    std::lock_guard lock(mutex);
    stopping = true;
    queue.clear();
  }
  wake.notify_one();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered_per_second"] = seconds > 0 ? static_cast<double>(seen) / seconds : 0.0;
}
BENCHMARK(BM_MutexCondVarThroughput)->MinTime(0.1)->UseRealTime();

// The publisher's cost of one enqueue while the callback sleeps for
// range(1) ms on every value: with the callback busy the worker only queues
// (or replaces, or evicts), so the time per enqueue must not follow the sleep.
void BM_WorkerEnqueueWhileCallbackSleeps(benchmark::State& state) {
  const DeliveryPolicy policy = policy_of(state.range(0));
  const auto sleep = std::chrono::milliseconds(state.range(1));
  state.SetLabel(std::string(policy_label(state.range(0))) + " sleep " + std::to_string(state.range(1)) +
                 "ms");
  auto worker = CallbackWorker::spawn(SubscriberCallbacks<Stamp>::create([sleep](SharedTopicSample<Stamp>) {
                                        if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
                                      }),
                                      bench_context(), policy);
  const auto sample = make_sample(1);
  // Occupy the callback before timing starts.
  worker->enqueue(sample);
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  for (auto _ : state) {
    worker->enqueue(sample);
  }
  worker->stop_and_join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkerEnqueueWhileCallbackSleeps)
    ->ArgsProduct({{0, 2}, {0, 1, 10}})
    ->MinTime(0.1)
    ->UseRealTime();

}  // namespace
