// The glove's public topics through the C boundary, on one external glove
// of a real instance (no serial port): a latest read of "glove.pose" beside
// writing the same sample's JSON alone, the table lookup (with its
// allocations, which must be none), and the "glove.input" intake rate
// through movra_sdk_topic_set and the runtime lock's hold per frame beside
// accept_external_frame alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "bench/support/allocation_counter.hpp"
#include "core/json/writer.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/kinds.hpp"
#include "core/system/robot_system.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "ffi/state/public_topics.hpp"
#include "ffi/state/public_topics_glove_writes.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "glove/external/driver.hpp"
#include "movra/movra.h"

namespace {

using namespace movra;
using namespace movra::ffi;

// The external connection needs no port: the frames come in through the "glove.input" topic.
constexpr char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
    "\"connection\":{\"kind\":\"external\"}}]}";
// Thumb, index and pinky use the object form, middle and ring the pair form of position and then
// quaternion, so parsing this frame goes through both forms.
constexpr char kFrame[] =
    "{\"thumb\":{\"position\":[0.1,0,0],\"quaternion_xyzw\":[0,0,0.3,1]},"
    "\"index\":{\"position\":[0,0.1,0],\"quaternion_xyzw\":[0,0.2,0,1]},"
    "\"middle\":[[0,0,0.1],[0.1,0,0,1]],\"ring\":[[0,0,0],[0,0,0,1]],"
    "\"pinky\":{\"position\":[0,0,0],\"quaternion_xyzw\":[0,0,0,1]}}";
// Must agree with kConfig, whose type, name and side joined by dots give this id. Change them
// together, or the reads and writes here address a source the instance does not have.
constexpr std::string_view kSource = "glove.main.left";

// A view without a copy: the text must live as long as the result is used.
movra_bytes bytes(std::string_view text) { return movra_bytes{text.data(), text.size()}; }

// Sends kFrame through the C boundary, both to seed the shared instance and as the measured
// intake.
movra_status write_frame(movra_sdk_handle sdk) {
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = bytes("glove.input");
  write.source = bytes(kSource);
  write.value = bytes(kFrame);
  return movra_sdk_topic_set(sdk, &write);
}

// One started instance with one frame published, for the whole program.
movra_sdk_handle started_instance() {
  // Runs once, on the first call. A failure is kept as 0, so later benchmarks skip as well instead
  // of trying again.
  static const movra_sdk_handle sdk = [] {
    // The size leaves out the array's terminating zero.
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
    movra_sdk_handle created = 0;
    // The order matters: create, start, then write, each step tried after the one before
    // succeeded. The frame written last is what the latest reads find.
    if (movra_sdk_create(&args, &created) != MOVRA_STATUS_OK || movra_sdk_start(created) != MOVRA_STATUS_OK ||
        write_frame(created) != MOVRA_STATUS_OK) {
      return movra_sdk_handle{0};
    }
    return created;
  }();
  return sdk;
}

void BM_LatestGlovePose(benchmark::State& state) {
  const movra_sdk_handle sdk = started_instance();
  if (sdk == 0) return state.SkipWithError("instance failed");
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = bytes("glove.pose");
  query.source = bytes(kSource);
  static char data[8192];
  for (auto _ : state) {
    // Set up again in each pass because the read fills the record in; the buffer behind it is
    // reused.
    movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(data, sizeof data);
    if (movra_sdk_topic_latest(sdk, &query, &record) != MOVRA_STATUS_OK) return state.SkipWithError("latest");
    benchmark::DoNotOptimize(record.length);
  }
}
BENCHMARK(BM_LatestGlovePose);

// Reaches beneath the C interface for the stored sample and times its JSON writing without the
// topic lookup, the locking or the copy into a caller's buffer.
void BM_SerializePoseSampleAlone(benchmark::State& state) {
  const movra_sdk_handle sdk = started_instance();
  if (sdk == 0) return state.SkipWithError("instance failed");
  auto instance = resolve_sdk_handle(sdk);
  std::shared_ptr<TopicBuffer> buffer;
  {
    // The lock is held just long enough to share the buffer's ownership, so it is free again
    // before the timed loop.
    auto guard = (*instance)->body().runtime().lock();
    buffer = guard->system().topic_buffer();
  }
  const SourceId source = SourceId::create(std::string(kSource)).value();
  // Taken once before the loop. The loop dereferences it unchecked and relies on the frame that
  // started_instance published.
  const auto sample = buffer->slot<GloveFeatureTelemetry>(Topic::source(source, device_telemetry_topic_key))
                          .value()
                          ->latest();
  for (auto _ : state) {
    // A fresh writer per pass, so the text starts empty and the cost of growing it is included.
    json::TextWriter writer;
    sample->value->write_json(writer);
    benchmark::DoNotOptimize(writer.text().size());
  }
}
BENCHMARK(BM_SerializePoseSampleAlone);

void BM_TableLookup(benchmark::State& state) {
  // Called before the counter starts, so allocations of a first call that builds the table are not
  // charged to the lookups.
  auto table = public_topic_table();
  if (!table) return state.SkipWithError("table failed");
  std::uint64_t lookups = 0;
  bench::AllocationCounter counter;
  for (auto _ : state) {
    auto current = public_topic_table();
    benchmark::DoNotOptimize((*current)->find("glove.pose"));
    ++lookups;
  }
  // Stopped before the counters are filled in, since inserting into that map allocates too.
  const std::uint64_t allocations = counter.stop();
  // For example, 500 allocations over 1000 lookups give 0.5; with no lookups the result is 0
  // instead of a division by zero.
  state.counters["allocations_per_lookup"] =
      lookups == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(lookups);
}
BENCHMARK(BM_TableLookup);

void BM_GloveInputThroughTopicSet(benchmark::State& state) {
  const movra_sdk_handle sdk = started_instance();
  if (sdk == 0) return state.SkipWithError("instance failed");
  for (auto _ : state) {
    if (write_frame(sdk) != MOVRA_STATUS_OK) return state.SkipWithError("write refused");
  }
  // One item is one frame, so the reported items per second are the intake rate.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GloveInputThroughTopicSet);

// What a "glove.input" write does while it holds the runtime lock: find
// the input, read the frame, take it in and publish it.
void BM_GloveInputLockHold(benchmark::State& state) {
  const movra_sdk_handle sdk = started_instance();
  if (sdk == 0) return state.SkipWithError("instance failed");
  auto instance = resolve_sdk_handle(sdk);
  SdkRuntime& runtime = (*instance)->body().runtime();
  const SourceId source = SourceId::create(std::string(kSource)).value();
  for (auto _ : state) {
    // The clock starts before the lock is taken, so acquiring it counts as well as holding it.
    const auto start = std::chrono::steady_clock::now();
    auto guard = runtime.lock();
    const SystemContext system(guard->system());
    PhysicalSourceEntry* entry = system.physical_source(source);
    const auto inputs = entry->capabilities.registrations<ExternalFrameInputCapabilityKind>("default");
    auto wire = parse_glove_input_value(kFrame);
    auto submitted =
        inputs.front().value->input().submit(external_glove_frame_from_wire(*wire), system.now());
    // Unlocked by hand so that the release falls inside the interval, while the check and the
    // bookkeeping below fall outside it.
    guard->unlock();
    const auto held = std::chrono::steady_clock::now() - start;
    if (!submitted) return state.SkipWithError("intake refused");
    // In seconds, as manual timing expects; the time spent outside start and held is ignored.
    state.SetIterationTime(std::chrono::duration<double>(held).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GloveInputLockHold)->UseManualTime();

// The baseline for the lock hold: a standalone input state with its own buffer and hub, and no
// source lookup, parsing or runtime lock in the loop.
void BM_AcceptExternalFrameAlone(benchmark::State& state) {
  auto buffer = TopicBuffer::create(kDefaultTopicHistoryCapacity).value();
  auto hub = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer));
  const SourceId source = SourceId::create(std::string(kSource)).value();
  SharedExternalInputState shared = make_external_input_state(source, GloveSide::Left);
  // Taken once and held to the end, so the loop pays nothing for locking.
  auto guard = shared->lock(kExternalGloveLockPoisoned);
  guard->processor.attach_runtime(
      DeviceRuntimeContext{.topic_buffer = buffer, .diagnostics = hub, .debug_trace = nullptr});
  // No driver runs here, so the state is marked connected and started by hand before frames are
  // offered.
  guard->connected = true;
  guard->started = true;
  // Parsed once up front, which keeps the JSON reading out of the measurement.
  const ExternalGloveFrame frame = external_glove_frame_from_wire(*parse_glove_input_value(kFrame));
  double time = 1.0;
  for (auto _ : state) {
    // Moves time on by 1 ms per frame, as at 1000 Hz: the first frame is stamped 1.001, the second
    // 1.002. No two successive frames share a time.
    time += 0.001;
    auto accepted = accept_external_frame(*guard, frame, time);
    if (!accepted) return state.SkipWithError("refused");
    benchmark::DoNotOptimize(accepted->meta);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptExternalFrameAlone);

}  // namespace
