// What stamping a publication costs: TopicClock::next against the bare parts
// it is made of (one monotonic clock read and one atomic increment), alone and
// with eight publishers contending for the shared counter.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "core/topic/topic_clock.hpp"
#include "platform/clock.hpp"

namespace {

// One clock for all benchmark threads, as one topic store shares one clock.
movra::TopicClock& shared_clock() {
  static movra::TopicClock clock;
  return clock;
}

std::atomic<std::uint64_t> bare_counter{0};

void BM_TopicClockNext(benchmark::State& state) {
  movra::TopicClock& clock = shared_clock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.next());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopicClockNext)->Threads(1)->Threads(8)->UseRealTime();

void BM_AtomicIncrementAndClockRead(benchmark::State& state) {
  for (auto _ : state) {
    const double now = movra::platform::monotonic_seconds();
    const std::uint64_t sequence = bare_counter.fetch_add(1, std::memory_order_seq_cst) + 1;
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(sequence);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicIncrementAndClockRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
