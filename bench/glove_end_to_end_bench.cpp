// Two simulated gloves streaming at 1000 Hz each into one SDK instance,
// subscribed to "glove.pose" through the C interface: latency from the
// simulator's write of a pose line to the application's C callback (median
// and 99th percentile), beside a bare loop that reads, splits and decodes
// the same two pseudo-terminals in the same run. Goal: median within twice
// the bare loop's plus 50 us, p99 within twice the bare loop's, at least
// 95 % of the written poses delivered to a callback that returns at once,
// under 5 % of one core per glove. "cpu_percent_per_glove" counts only the
// threads started after the simulators (the SDK's, or the bare loops'), by
// their thread CPU clocks; "process_cpu_percent_per_glove" is the whole
// process, the simulators included. "written_per_s" is what the simulators
// wrote, "samples_per_s" what reached a callback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_serial_loop.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "glove/zorp/stream.hpp"
#include "movra/movra.h"
#include "platform/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace movra;

constexpr double kRateHz = 1000.0;
constexpr std::size_t kGloves = 2;
constexpr auto kCpuWindow = std::chrono::seconds(1);
constexpr auto kStartDeadline = std::chrono::seconds(10);

double percentile(std::vector<double>& values, std::size_t permille) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * permille / 1000)];
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The threads started after a point, and the CPU they use.
class ThreadsSince {
 public:
  ThreadsSince() : before_(platform::process_thread_ids()) { std::sort(before_.begin(), before_.end()); }
  // CPU seconds of the threads that were not there at construction, now.
  [[nodiscard]] double cpu_seconds() const {
    double total = 0;
    for (const auto id : platform::process_thread_ids()) {
      if (std::binary_search(before_.begin(), before_.end(), id)) continue;
      total += platform::thread_cpu_seconds(id).value_or(0.0);
    }
    return total;
  }

 private:
  std::vector<std::uint64_t> before_;
};

testing::GloveSimulatorOptions glove_options(GloveSide hand, const char* serial_number) {
  testing::GloveSimulatorOptions options;
  options.pose_rate_hz = kRateHz;
  options.identity.hand = hand;
  options.identity.canonical_sn = serial_number;
  return options;
}

// The pose line's "ts" (seconds since the simulator started) inside a text.
bool glove_seconds(std::string_view text, std::string_view key, double& seconds) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return false;
  const char* begin = text.data() + at + key.size();
  return std::from_chars(begin, text.data() + text.size(), seconds).ec == std::errc{};
}

// What one glove's callback measures.
struct GloveTap {
  const testing::GloveSimulator* glove = nullptr;
  std::atomic<std::uint64_t> samples{0};
  std::mutex mutex;
  std::vector<double> latencies_us;
  bool recording = false;
};

void on_pose(const movra_topic_record* record, void* user_data) {
  const auto now = Clock::now();
  auto& tap = *static_cast<GloveTap*>(user_data);
  double seconds = 0;
  // The payload's timestamp is the glove's own "ts".
  if (!glove_seconds(std::string_view(record->data, record->length), "\"timestamp_sec\":", seconds)) return;
  const auto written = tap.glove->started_at() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  tap.samples.fetch_add(1);
  std::lock_guard lock(tap.mutex);
  if (tap.recording) {
    tap.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - written).count());
  }
}

// The source ids of the instance's catalog, in configuration order.
std::vector<std::string> catalog_sources(movra_sdk_handle sdk) {
  std::string text(4096, '\0');
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(text.data(), text.size());
  if (movra_sdk_device_catalog(sdk, &output) != MOVRA_STATUS_OK) return {};
  text.resize(output.length);
  std::vector<std::string> sources;
  constexpr std::string_view kKey = "\"source_id\":\"";
  for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at)) {
    at += kKey.size();
    sources.push_back(text.substr(at, text.find('"', at) - at));
  }
  return sources;
}

// Two gloves in one instance, each subscribed through the C interface.
struct SdkRig {
  SdkRig()
      : left(glove_options(GloveSide::Left, "OGM-BENCH-L")),
        right(glove_options(GloveSide::Right, "OGM-BENCH-R")) {
    taps[0].glove = &left;
    taps[1].glove = &right;
    sdk_threads.emplace();
    const std::string config = R"({"devices":[{"type":"glove","name":"l","side":"left","connection":)"
                               R"({"kind":"serial","port":")" +
                               left.port_path() +
                               R"("}},{"type":"glove","name":"r","side":"right","connection":)"
                               R"({"kind":"serial","port":")" +
                               right.port_path() + R"("}}]})";
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config.data(), config.size(), "1.0", 3);
    if (movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK) return;
    // No runner: without targets nothing is scheduled, and a runner with
    // nothing to run ends at once, stopping the gloves.
    if (movra_glove_start(sdk) != MOVRA_STATUS_OK) return;
    running = true;
    const auto sources = catalog_sources(sdk);
    if (sources.size() != kGloves) return;
    for (std::size_t i = 0; i < kGloves; ++i) {
      movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
      query.topic = {"glove.pose", 10};
      query.source = {sources[i].data(), sources[i].size()};
      if (movra_sdk_topic_subscribe(sdk, &query, on_pose, &taps[i], &subscriptions[i]) != MOVRA_STATUS_OK)
        return;
    }
    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline && (taps[0].samples.load() < 100 || taps[1].samples.load() < 100)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = taps[0].samples.load() >= 100 && taps[1].samples.load() >= 100;
  }
  ~SdkRig() {
    for (auto& subscription : subscriptions) {
      if (subscription != 0) (void)movra_sdk_topic_unsubscribe(sdk, &subscription);
    }
    if (running) (void)movra_glove_stop(sdk);
    if (sdk != 0) (void)movra_sdk_destroy(&sdk);
  }

  testing::GloveSimulator left;
  testing::GloveSimulator right;
  std::optional<ThreadsSince> sdk_threads;
  std::array<GloveTap, kGloves> taps;
  std::array<movra_subscription_handle, kGloves> subscriptions{};
  movra_sdk_handle sdk = 0;
  bool running = false;
  bool ok = false;
};

// The bare loop: per glove, one thread that reads the endpoint, splits the
// stream and decodes each pose line, with no SDK in between.
struct BareGlove {
  BareGlove(const testing::GloveSimulator& simulator, GloveSide hand)
      : glove(simulator), decoder(GloveDecoder::create("bare", hand)) {}
  void on_line(std::string_view text) {
    auto decoded = decoder.decode_frame(text);
    if (!decoded) return;
    const auto now = Clock::now();
    const auto written =
        glove.started_at() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(decoded->payload.timestamp_sec));
    samples.fetch_add(1);
    std::lock_guard lock(mutex);
    if (recording) latencies_us.push_back(std::chrono::duration<double, std::micro>(now - written).count());
  }

  const testing::GloveSimulator& glove;
  GloveDecoder decoder;
  std::atomic<std::uint64_t> samples{0};
  std::mutex mutex;
  std::vector<double> latencies_us;
  bool recording = false;
  bench::BareSerialLoop loop{glove.port_path(),
                             [this](std::string_view text, Clock::time_point) { on_line(text); }};
  const bool ok = loop.ok();
};

template <class Tap>
void start_recording(Tap& tap) {
  std::lock_guard lock(tap.mutex);
  tap.latencies_us.clear();
  tap.recording = true;
}

template <class Tap>
void stop_recording(Tap& tap, std::vector<double>& into) {
  std::lock_guard lock(tap.mutex);
  tap.recording = false;
  into.insert(into.end(), tap.latencies_us.begin(), tap.latencies_us.end());
}

// One iteration: a second of streaming of both gloves; the counters are the
// latencies of every sample received meanwhile and the CPU per glove.
template <class Rig>
void measure(benchmark::State& state, Rig& rig, const ThreadsSince& threads,
             std::array<const testing::GloveSimulator*, kGloves> gloves) {
  std::vector<double> latencies_us;
  double cpu = 0;
  double process_cpu = 0;
  std::uint64_t written = 0;
  for (auto _ : state) {
    for (auto& tap : rig) start_recording(*tap);
    std::uint64_t written_before = 0;
    for (const auto* glove : gloves) written_before += glove->poses_sent();
    const double before = threads.cpu_seconds();
    const double process_before = cpu_seconds();
    std::this_thread::sleep_for(kCpuWindow);
    cpu += threads.cpu_seconds() - before;
    process_cpu += cpu_seconds() - process_before;
    for (const auto* glove : gloves) written += glove->poses_sent();
    written -= written_before;
    for (auto& tap : rig) stop_recording(*tap, latencies_us);
  }
  if (latencies_us.empty()) {
    state.SkipWithError("no sample arrived");
    return;
  }
  const double seconds =
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(kCpuWindow).count();
  state.counters["median_us"] = percentile(latencies_us, 500);
  state.counters["p99_us"] = percentile(latencies_us, 990);
  state.counters["samples_per_s"] = static_cast<double>(latencies_us.size()) / seconds;
  state.counters["written_per_s"] = static_cast<double>(written) / seconds;
  state.counters["cpu_percent_per_glove"] = 100.0 * cpu / seconds / static_cast<double>(kGloves);
  state.counters["process_cpu_percent_per_glove"] =
      100.0 * process_cpu / seconds / static_cast<double>(kGloves);
}

void BM_SdkPoseToCallback(benchmark::State& state) {
  SdkRig rig;
  if (!rig.ok) {
    state.SkipWithError("the gloves did not stream through the SDK");
    return;
  }
  std::array<GloveTap*, kGloves> taps{&rig.taps[0], &rig.taps[1]};
  measure(state, taps, *rig.sdk_threads, {&rig.left, &rig.right});
}
BENCHMARK(BM_SdkPoseToCallback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReadSplitDecode(benchmark::State& state) {
  const testing::GloveSimulator left_glove(glove_options(GloveSide::Left, "OGM-BENCH-L"));
  const testing::GloveSimulator right_glove(glove_options(GloveSide::Right, "OGM-BENCH-R"));
  const ThreadsSince loops;
  BareGlove left(left_glove, GloveSide::Left);
  BareGlove right(right_glove, GloveSide::Right);
  if (!left.ok || !right.ok) {
    state.SkipWithError("the simulated gloves' ports did not open");
    return;
  }
  std::array<BareGlove*, kGloves> taps{&left, &right};
  measure(state, taps, loops, {&left_glove, &right_glove});
}
BENCHMARK(BM_BareReadSplitDecode)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
