// The runtime's per-frame cost on the thread that drives retargeting: one
// submit_frame and one take_results per frame for a source with 1, 4 and 16
// pass-through routes. Beside it, a bare loop that copies the payload once
// per route, the copies the runtime must make; the goal is within 2x of it.
// And the floor of any runtime with a thread per route: the same copies
// handed to threads that never sleep, through a one-slot mailbox each (the
// newest frame wins), each thread moving its frame into a results list that
// the driving thread drains, with no route state, generations or outputs
// beyond the payload. What this costs above the bare loop is the hand-off
// itself: the mailbox locks and the frames' and results' cache lines crossing
// between cores, and frees of memory another thread touched last.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "algorithms/retargeting/runtime/runtime.hpp"
#include "bench/support/route_frame.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

using bench::route_frame;

const SourceId kSource = SourceId::create("glove.a.right").value();

void BM_SubmitAndTake(benchmark::State& state) {
  platform::testing::TemporaryFolder folder("runtime-bench");
  std::vector<RetargetingBinding> bindings;
  for (int i = 0; i < state.range(0); ++i) {
    bindings.push_back(RetargetingBinding{BindingUnbound{}, kSource.text(),
                                          TargetId::parse("hand.r" + std::to_string(i) + ".right").value(),
                                          std::nullopt, std::nullopt, true});
  }
  CalibrationStore store(folder.path() / "calibrations");
  auto runtime =
      RetargetingRuntime::create(
          std::move(bindings), std::move(store),
          RetargetingRuntimeConfig{.operator_id = "default",
                                   .capture_store = CaptureStore::open(folder.path() / "captures").value(),
                                   .registry = nullptr,
                                   .topic_buffer = TopicBuffer::create(16).value(),
                                   .recorder = nullptr,
                                   .orchestrators = {}})
          .value();
  runtime->activate_source(kSource);
  const json::Value payload = route_frame();
  std::size_t outputs = 0;
  for (auto _ : state) {
    runtime->submit_frame(kSource, payload, 1.0);
    outputs += runtime->take_results(kSource).size();
  }
  state.counters["outputs_per_frame"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SubmitAndTake)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_BareCopyPerRoute(benchmark::State& state) {
  const json::Value payload = route_frame();
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      json::Value copy = payload;
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_BareCopyPerRoute)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

struct Mailbox {
  std::mutex lock;
  std::optional<json::Value> pending;
  std::vector<json::Value> results;
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> stop{false};
};

void serve_mailbox(Mailbox& box) {
  std::uint64_t seen = 0;
  for (unsigned idle = 0; !box.stop.load(std::memory_order_relaxed);) {
    if (box.submitted.load(std::memory_order_acquire) == seen) {
      // More threads than cores at 16 routes: an idle one lets the others run.
      if (++idle % 1024 == 0) std::this_thread::yield();
      continue;
    }
    idle = 0;
    std::optional<json::Value> frame;
    {
      std::lock_guard held(box.lock);
      seen = box.submitted.load(std::memory_order_relaxed);
      frame.swap(box.pending);
    }
    if (!frame) continue;
    std::lock_guard held(box.lock);
    box.results.push_back(std::move(*frame));
    box.queued.store(box.results.size(), std::memory_order_release);
  }
}

void BM_HandOffFloor(benchmark::State& state) {
  std::vector<std::unique_ptr<Mailbox>> boxes;
  std::vector<std::thread> threads;
  for (int i = 0; i < state.range(0); ++i) {
    boxes.push_back(std::make_unique<Mailbox>());
    threads.emplace_back(serve_mailbox, std::ref(*boxes.back()));
  }
  const json::Value payload = route_frame();
  std::size_t outputs = 0;
  for (auto _ : state) {
    for (auto& box : boxes) {
      std::optional<json::Value> skipped;
      json::Value copy = payload;
      std::lock_guard held(box->lock);
      skipped.swap(box->pending);
      box->pending.emplace(std::move(copy));
      box->submitted.fetch_add(1, std::memory_order_release);
    }
    std::vector<json::Value> results;
    for (auto& box : boxes) {
      if (box->queued.load(std::memory_order_acquire) == 0) continue;
      std::lock_guard held(box->lock);
      std::move(box->results.begin(), box->results.end(), std::back_inserter(results));
      box->results.clear();
      box->queued.store(0, std::memory_order_release);
    }
    outputs += results.size();
  }
  for (auto& box : boxes) box->stop.store(true);
  for (auto& thread : threads) thread.join();
  state.counters["outputs_per_frame"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandOffFloor)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
