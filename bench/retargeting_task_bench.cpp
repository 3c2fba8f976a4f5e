// One run of the glove retargeting task for one source and two routes, each
// answering every frame with one output, with the debug recorder off and
// with "retargeting" and "output" recorded at summary detail; beside a bare
// loop that does the same work by hand: take the newest sample, convert its
// payload with to_json_value, build and publish the same two joint commands.
// Every iteration publishes a new frame first, in all three.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/services/capture/interaction/prompt_broker.hpp"
#include "algorithms/services/retargeting_service.hpp"
#include "core/topic/topic.hpp"
#include "glove/runtime_task/retargeting_task.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;

// Measures what GloveRetargetingTask adds to a frame by timing it against a hand-written loop over
// the same set-up. Rig owns the topic buffer, and its publish_frame puts one new glove frame there
// per iteration. run_task gives that buffer to the task together with TwoRoutes, which queues its
// answers inside submit_frame and hands them back from take_results, so no retargeting work or
// worker thread enters the figure. BM_BareLoop uses the same Rig and the same joints_command
// values but publishes to the two output slots itself.
const SourceId kSource = SourceId::create("glove.bench.left").value();
const TargetId kFirst = TargetId::parse("hand.first.left").value();
const TargetId kSecond = TargetId::parse("hand.second.left").value();

// Shared by TwoRoutes and BM_BareLoop, so both sides build their outputs from the same five
// joints, each at 0.25.
json::Value joints_command() {
  json::Value command = json::Value::object();
  for (const char* name : {"index", "middle", "pinky", "ring", "thumb"}) command["joints"][name] = 0.25;
  return command;
}

// Two routes; each submitted frame gives one output per route.
class TwoRoutes final : public RetargetingService {
 public:
  void activate_source(const SourceId&) override {}
  void deactivate_source(const SourceId&) override {}
  std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId&) override {
    return std::unexpected(std::string("none"));
  }
  // The frame's payload is ignored and the prebuilt command_ is copied instead. A frame at 0.003
  // queues two outputs stamped 0.003, first for kFirst, then for kSecond; both go in under one
  // lock, so take_results sees the pair or neither.
  void submit_frame(const SourceId& source, json::Value, double timestamp) override {
    std::lock_guard lock(mutex_);
    for (const TargetId* target : {&kFirst, &kSecond}) {
      algorithms::RetargetingStepOutput step;
      step.command = command_;
      algorithms::RouteOutputCompleted output{.source = source.text(),
                                              .target = *target,
                                              .calibrations = {},
                                              .output = std::move(step),
                                              .timestamp = timestamp};
      queued_.emplace_back(std::in_place_type<algorithms::RouteOutputCompleted>, std::move(output));
    }
  }
  std::vector<TargetId> routes_for_source(const SourceId&) override { return {kFirst, kSecond}; }
  std::vector<algorithms::RouteKey> routes_for_sources(std::span<const SourceId>) override { return {}; }
  // Hands out the outputs in queue order, whatever source is asked for, since the rig has just
  // one.
  std::vector<algorithms::RouteOutput> take_results(const SourceId&) override {
    std::lock_guard lock(mutex_);
    std::vector<algorithms::RouteOutput> taken(std::make_move_iterator(queued_.begin()),
                                               std::make_move_iterator(queued_.end()));
    // Moving the elements out leaves their empty shells in the deque; without this the next call
    // would return them again.
    queued_.clear();
    return taken;
  }

 private:
  std::mutex mutex_;
  json::Value command_ = joints_command();
  std::deque<algorithms::RouteOutput> queued_;
};

// The 0.0 timestamp is a placeholder: publish_frame stamps the real time on its copy of this
// payload.
GloveFeaturePayload payload() {
  FingerPoses fingers;
  for (std::string_view name : kGloveFingerNames)
    fingers.emplace(std::string(name), GloveNodePose{{0.1, 0.2, 0.3}, {0, 0, 0, 1}});
  return GloveFeaturePayload::create(kSource.text(), 0.0, GloveNodePose{}, fingers, fingers, GloveSide::Left);
}

// The order of the members matters: hub and pose are initialised from buffer, so buffer has to be
// declared before them.
struct Rig {
  std::shared_ptr<TopicBuffer> buffer = TopicBuffer::create(128).value();
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  std::shared_ptr<TopicSlot<GloveTelemetry>> pose =
      buffer->slot<GloveTelemetry>(Topic::source(kSource, device_telemetry_topic_key)).value();
  GloveFeaturePayload frame = payload();
  double time = 0.0;

  // The status is published once, before a task can start, so a connected glove is already on the
  // topic at the first run.
  Rig() {
    DeviceStatus status;
    status.device_type = "glove";
    status.connected = true;
    buffer->slot<DeviceStatus>(Topic::source(kSource, device_status_topic_key)).value()->publish(status);
  }
  // Time is simulated, 1 ms per call starting at 0.001, and does not follow the clock. The
  // metadata, the payload and the publish call all carry the same value; frame itself stays
  // unchanged as the template for the next call.
  void publish_frame() {
    time += 0.001;
    GloveTelemetry telemetry;
    telemetry.meta.source = kSource.text();
    telemetry.meta.timestamp = time;
    telemetry.meta.sequence = static_cast<std::uint64_t>(time * 1000);
    telemetry.payload = frame;
    telemetry.payload.timestamp_sec = time;
    pose->publish(std::move(telemetry), time);
  }
};

// A null recorder is the "off" case. The recorder is borrowed, so the caller must keep it alive
// until this returns. Creating and starting the task happen before the loop and are not timed.
void run_task(benchmark::State& state, const DebugTraceRecorder* recorder) {
  Rig rig;
  auto task = GloveRetargetingTask::create(GloveRetargetingTaskParts{
      .source = kSource,
      .retargeting = std::make_shared<TwoRoutes>(),
      .capture_interaction = std::make_shared<algorithms::CapturePromptBroker>(),
      .topic_buffer = rig.buffer,
      .diagnostics = rig.hub,
      .debug_trace = recorder,
      .reporter = {},
      .monitor_emitter = {},
  });
  const RuntimeTaskContext context{.source = kSource, .system = nullptr};
  (void)task->start(context);
  for (auto _ : state) {
    rig.publish_frame();
    auto done = task->run(context);
    benchmark::DoNotOptimize(done);
  }
}

void BM_TaskRecorderOff(benchmark::State& state) { run_task(state, nullptr); }

// The folder is declared before the recorder that writes into it, so it is destroyed after it. The
// recorder is closed once run_task has returned, when the task is gone and the timed loop is over.
void BM_TaskRecorderSummary(benchmark::State& state) {
  movra::platform::testing::TemporaryFolder folder("movra-retargeting-bench");
  DebugTraceRecorder recorder = DebugTraceRecorder::create(
      DebugConfig{.modules = {"retargeting", "output"}, .detail = "summary", .sample_rate = std::nullopt},
      folder.path());
  run_task(state, &recorder);
  recorder.close();
}

// Both slots are looked up before the loop, so only publishing to them is timed.
void BM_BareLoop(benchmark::State& state) {
  Rig rig;
  auto first =
      rig.buffer->slot<HandJointCommand>(Topic::route(kSource, kFirst, output_joint_angles_topic_key))
          .value();
  auto second =
      rig.buffer->slot<HandJointCommand>(Topic::route(kSource, kSecond, output_joint_angles_topic_key))
          .value();
  const json::Value command = joints_command();
  for (auto _ : state) {
    rig.publish_frame();
    // Dereferenced below without a check, which relies on publish_frame having just filled this
    // slot on the same thread.
    auto sample = rig.pose->latest();
    json::Value value = sample->value->payload.to_json_value();
    // Nothing else reads the converted value, so this keeps the compiler from dropping the
    // conversion being measured.
    benchmark::DoNotOptimize(value);
    for (const auto& [slot, target] : {std::pair{first.get(), &kFirst}, std::pair{second.get(), &kSecond}}) {
      HandJointCommand joint{.target = *target,
                             .joints = {},
                             .timestamp = sample->value->meta.timestamp,
                             .source = std::string("retargeting"),
                             .metadata = {}};
      for (const auto& [name, angle] : command["joints"].items())
        joint.joints.emplace(name, angle.get<double>());
      slot->publish(std::move(joint), sample->value->meta.timestamp);
    }
  }
}

BENCHMARK(BM_BareLoop);
BENCHMARK(BM_TaskRecorderOff);
BENCHMARK(BM_TaskRecorderSummary);

}  // namespace
