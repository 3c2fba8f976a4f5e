// What a debug observer adds to a topic slot's publication: the same value
// type published with no observer, with a sampling observer (the session's
// sample rate keeps 1 in N values) and with a recording observer (every
// value offered to the writer's queue). The observers are lossy like the
// input topics' own, so a publisher that outruns the writer meets a full
// queue and drops; the records queued and dropped per publication are
// reported beside the time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/config/records.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/value.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/debug/slot_observer.hpp"
#include "core/topic/topic.hpp"
#include "core/topic/topic_clock.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "core/topic_pubsub/topic_slot.hpp"

namespace {

using movra::DebugProbe;
using movra::DebugProjectionResult;
using movra::DebugTraceRecorder;
using movra::TopicSample;
using movra::TopicSlot;

// One value type for every case, the size of a small pose.
struct Pose {
  std::uint64_t frame = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  static constexpr std::string_view type_name() { return "movra_bench::Pose"; }
};

DebugProjectionResult project_pose(const TopicSample<Pose>& sample) {
  movra::json::Value out = movra::json::Value::object();
  out["frame"] = sample.value->frame;
  out["x"] = sample.value->x;
  return out;
}

std::shared_ptr<TopicSlot<Pose>> make_slot() {
  return TopicSlot<Pose>::create(movra::Topic::create("bench/pose", movra::TopicIdentity::system()),
                                 movra::kDefaultTopicHistoryCapacity, std::make_shared<movra::TopicClock>());
}

using movra::testing::TemporaryDataHome;

enum class Observer { None, Sampling, Recording };

constexpr std::uint32_t sampling_rate = 10;

void BM_SlotPublish(benchmark::State& state, Observer kind) {
  static const TemporaryDataHome home;
  if (home.path().empty()) {
    state.SkipWithError("no temporary data home");
    return;
  }
  auto slot = make_slot();

  std::optional<DebugTraceRecorder> recorder;
  if (kind != Observer::None) {
    movra::DebugConfig config;
    if (kind == Observer::Sampling) config.sample_rate = sampling_rate;
    recorder = DebugTraceRecorder::create(config, home.path());
    // "input" is always enabled; sampled (not always_record) and lossy, as
    // the input topics' probes are.
    auto probe = DebugProbe<TopicSample<Pose>>::create(
        "input", "pose", true,
        movra::DebugContext{
            .sample_source = "bench/pose", .source = "bench", .target = std::nullopt, .always_record = false},
        project_pose, project_pose);
    if (!movra::attach_debug_observer(slot, *recorder, std::move(probe)) || !slot->has_debug_observer()) {
      state.SkipWithError("the observer was not installed");
      return;
    }
  }

  const auto counts = [&] {
    if (!recorder) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    const auto& queue = recorder->runtime()->queue;
    return std::pair<std::uint64_t, std::uint64_t>{queue.submitted_record_count.load(),
                                                   queue.dropped_record_count.load()};
  };
  const auto [queued_before, dropped_before] = counts();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    ++frame;
    benchmark::DoNotOptimize(slot->publish(Pose{frame, 0.1, 0.2, 0.3}));
  }
  const auto [queued_after, dropped_after] = counts();

  state.counters["queued_per_publish"] = benchmark::Counter(static_cast<double>(queued_after - queued_before),
                                                            benchmark::Counter::kAvgIterations);
  state.counters["dropped_per_publish"] = benchmark::Counter(
      static_cast<double>(dropped_after - dropped_before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  if (recorder) {
    const std::filesystem::path session = recorder->runtime()->directory;
    slot.reset();
    recorder->close();
    std::error_code ignored;
    std::filesystem::remove_all(session, ignored);
  }
}
BENCHMARK_CAPTURE(BM_SlotPublish, no_observer, Observer::None)->MinTime(0.2)->UseRealTime();
BENCHMARK_CAPTURE(BM_SlotPublish, sampling_1_in_10, Observer::Sampling)->MinTime(0.2)->UseRealTime();
BENCHMARK_CAPTURE(BM_SlotPublish, recording_every_value, Observer::Recording)->MinTime(0.2)->UseRealTime();

}  // namespace
