// What an application's C callback waits for after a glove status is
// published: the latency from publication to the callback (median and p99
// as counters) at 500 values per second, once with the value written as
// JSON on the worker (what the C interface delivers) and once through the
// same delivery with an empty text, so the JSON's share is visible.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/models/status.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "ffi/state/public_topics.hpp"

namespace {

using namespace movra;
using namespace movra::ffi;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::microseconds(2000);  // 500 values/s

// Publisher and callback both use this steady clock, so subtracting their readings gives a latency
// that wall-clock changes can't disturb.
double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// `count` is the hand-over between the callback and the benchmark's thread: seconds[i] may be read
// once `count` is above i.
struct Latencies {
  std::vector<double> seconds;
  std::atomic<std::size_t> count{0};
};

// The application's callback: the publisher's time travels as source time.
void record_latency(const movra_topic_record* record, void* user_data) {
  auto* latencies = static_cast<Latencies*>(user_data);
  const double latency = now_seconds() - record->source_time;
  // A relaxed load is enough since only the callback changes `count`. The release store below
  // pairs with the acquire load in `run`, so whoever sees the new count also sees the latency. A
  // call beyond the vector's end is counted but not stored.
  const std::size_t at = latencies->count.load(std::memory_order_relaxed);
  if (at < latencies->seconds.size()) latencies->seconds[at] = latency;
  latencies->count.store(at + 1, std::memory_order_release);
}

DeviceStatus sample_status() {
  DeviceStatus status;
  status.device_type = "glove";
  status.connected = true;
  status.timestamp = 12.25;
  status.reconnect_count = 3;
  status.fields["firmware"] = "2.4.1";
  status.fields["battery"] = 87;
  status.fields["rssi"] = -41.5;
  return status;
}

void run(benchmark::State& state, TopicJsonWriter<DeviceStatus> writer) {
  auto buffer = TopicBuffer::create(kDefaultTopicHistoryCapacity);
  auto source = SourceId::create("left");
  auto slot = (*buffer)->slot<DeviceStatus>(Topic::source(*source, device_status_topic_key));
  Latencies latencies;
  // Sized up front to one entry per iteration, so the callback never allocates. The delivery keeps
  // a raw pointer to `latencies`, which is why the subscription is ended before this function
  // returns.
  latencies.seconds.resize(static_cast<std::size_t>(state.max_iterations));
  auto delivery = std::make_shared<const TopicValueDelivery<DeviceStatus>>(
      "device/left/status", "left", std::nullopt, std::move(writer),
      TopicDeliveryContext{.user_data = &latencies, .callback = record_latency, .observer = nullptr},
      nullptr);
  // latest_only has nothing to drop here, because the loop publishes the next value only after the
  // callback for the previous one was counted.
  SubscriptionHandle handle =
      (*slot)->subscribe(nullptr, DeliveryPolicy::latest_only(),
                         SubscriberCallbacks<DeviceStatus>::create(
                             [delivery](SharedTopicSample<DeviceStatus> s) { (*delivery)(s); }));
  handle.activate();

  const DeviceStatus status = sample_status();
  auto next = Clock::now();
  std::size_t published = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    (*slot)->publish(status, now_seconds());
    ++published;
    // Waits for this value's own callback: after the first publish `published` is 1, the loop ends
    // when `count` reaches 1, and seconds[0] is the latency reported.
    while (latencies.count.load(std::memory_order_acquire) < published) {
      std::this_thread::yield();
    }
    // Manual time reports the latency alone, without the 2 ms pacing or the wait above.
    state.SetIterationTime(latencies.seconds[published - 1]);
  }
  (void)handle.unsubscribe();

  std::vector<double> sorted(latencies.seconds.begin(), latencies.seconds.begin() + published);
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    state.counters["median_us"] = sorted[sorted.size() / 2] * 1e6;
    // With 1000 values this is entry 990, with a single one entry 0; the factor turns seconds into
    // microseconds.
    state.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)] * 1e6;
  }
}

void BM_PublishToCallbackWithJson(benchmark::State& state) {
  run(state, [](const DeviceStatus& status, std::string& out) -> std::expected<void, std::string> {
    out = status.to_json_text();
    return {};
  });
}

// Leaves the text untouched but takes the same path, so subtracting this result from the one with
// JSON gives the cost of the text.
void BM_PublishToCallbackWithoutJson(benchmark::State& state) {
  run(state, [](const DeviceStatus&, std::string&) -> std::expected<void, std::string> { return {}; });
}

BENCHMARK(BM_PublishToCallbackWithJson)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishToCallbackWithoutJson)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
