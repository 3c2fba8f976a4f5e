// What the debug trace adds to a capture progress publication: a bare slot
// publication, then the progress topic's with no recorder, with an active
// recorder that enables "capture", and with that recorder's record queue held
// full by a writer parked in a projection. Observers are lossy, so the full
// queue must cost no more than the recording one: the record is dropped, the
// publisher never waits.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keys/keys.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/observability/debug/projector.hpp"
#include "core/topic/topic.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

const SourceId kSource = SourceId::create("glove.bench.left").value();
const TargetId kTarget = TargetId::parse("hand.~.left").value();

CaptureProgress progress() {
  auto stage = CaptureStageProgress::create("open", "Open the hand", false, CaptureStageState::Collecting,
                                            CaptureStageOrigin::NewCapture, 3, 10, std::nullopt)
                   .value();
  return CaptureProgress::create("0123456789abcdef0123456789abcdef", CaptureSessionState::Running,
                                 std::nullopt, kSource.text(), "left", "operator", std::move(stage))
      .value();
}

// Parks the writer inside one record's projection until released.
class WriterPark {
 public:
  void hold(const DebugTraceRecorder& recorder) {
    auto* entered = &entered_;
    auto gate = opened_;
    DebugProjection<int> hold = [entered, gate](const int&) -> DebugProjectionResult {
      entered->set_value();
      gate.wait();
      return json::Value::object();
    };
    auto projector = TypedDebugProjector<int>::from_probe(
        DebugProbe<int>::create("capture", "park", false, {}, hold, hold));
    auto submission = recorder.acquire();
    DebugTraceRuntime& runtime = submission->runtime();
    DebugTraceRecorder::submit(runtime, QueuedDebugRecord{DebugPayload::make(0), projector,
                                                          DebugTraceRecorder::next_sequence(runtime)});
    (void)runtime.queue.nudge.try_send(DebugNudge{});
    entered_.get_future().wait();
  }
  void release() { open_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

void BM_BareSlotPublish(benchmark::State& state) {
  auto buffer = TopicBuffer::create(16).value();
  auto slot = buffer->slot<CaptureProgress>(Topic::source(kSource, capture_progress_key)).value();
  const CaptureProgress value = progress();
  for (auto _ : state) benchmark::DoNotOptimize(slot->publish(value));
}
BENCHMARK(BM_BareSlotPublish);

// 0: no recorder; 1: recording; 2: the record queue full.
void BM_CaptureProgressPublish(benchmark::State& state) {
  platform::testing::TemporaryFolder home("movra-progress-bench");
  auto buffer = TopicBuffer::create(16).value();
  std::shared_ptr<const DebugTraceRecorder> recorder;
  if (state.range(0) > 0) {
    recorder = std::make_shared<const DebugTraceRecorder>(DebugTraceRecorder::create(
        DebugConfig{.modules = {"capture"}, .detail = "summary", .sample_rate = std::nullopt}, home.path()));
  }
  const std::vector<ProgressRoute> routes = {{kSource, kTarget}};
  auto topics = register_capture_progress_topics(buffer, recorder, routes).value();
  WriterPark park;
  const CaptureProgress value = progress();
  if (state.range(0) == 2) {
    park.hold(*recorder);
    for (std::size_t i = 0; i < DebugTraceQueue::kRecordCapacity; ++i) topics->publish(value);
  }
  for (auto _ : state) topics->publish(value);
  if (recorder) {
    state.counters["dropped"] = static_cast<double>(recorder->runtime()->queue.dropped_record_count.load());
    if (state.range(0) == 2) park.release();
    recorder->close();
  }
}
BENCHMARK(BM_CaptureProgressPublish)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
