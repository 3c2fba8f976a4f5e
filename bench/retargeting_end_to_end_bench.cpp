// One simulated glove streaming at 1000 Hz into one SDK instance whose
// target hand.robot.right runs the stand-in hand package, installed from its
// ZIP archive into a temporary data home and calibrated through an external
// capture (the rig confirms each stage on "glove.capture.action", as an
// application would). Latency from the simulator's write of a pose line to
// the joint command of that frame at a "glove.output" C callback (median,
// 99th percentile), beside the same frames at a "glove.pose" callback of the
// same instance in the same run. Goal: command p99 within the pose p99 plus
// one update tick (1/60 s) plus 2 ms ("goal_p99_us"), and process CPU time
// within twice that of the pose-only row: the same glove in an instance
// without targets, subscribed to "glove.pose" only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "movra/movra.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace movra;

constexpr double kRateHz = 1000.0;
constexpr double kTickUs = 1e6 / 60.0;
constexpr auto kWindow = std::chrono::seconds(1);
constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr std::string_view kTarget = "hand.robot.right";

double percentile(std::vector<double>& values, std::size_t permille) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * permille / 1000)];
}

double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

movra_bytes text_bytes(std::string_view text) { return {text.data(), text.size()}; }

// The number after `key` inside a JSON text.
bool number_after(std::string_view text, std::string_view key, double& value) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return false;
  const char* begin = text.data() + at + key.size();
  return std::from_chars(begin, text.data() + text.size(), value).ec == std::errc{};
}

// The string after `key` (no escapes) inside a JSON text.
std::string string_after(std::string_view text, std::size_t from, std::string_view key) {
  const auto at = text.find(key, from);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = text.find('"', begin);
  return end == std::string_view::npos ? std::string() : std::string(text.substr(begin, end - begin));
}

// Latencies of one callback: the frame's time stamp is the glove's own
// "ts", so the write time is the simulator's start plus it.
struct Tap {
  const testing::GloveSimulator* glove = nullptr;
  std::string_view timestamp_key;
  std::atomic<std::uint64_t> samples{0};
  std::mutex mutex;
  std::vector<double> latencies_us;
  bool recording = false;
};

void on_sample(const movra_topic_record* record, void* user_data) {
  const auto now = Clock::now();
  auto& tap = *static_cast<Tap*>(user_data);
  double seconds = 0;
  if (!number_after(std::string_view(record->data, record->length), tap.timestamp_key, seconds)) return;
  const auto written = tap.glove->started_at() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  tap.samples.fetch_add(1);
  std::lock_guard lock(tap.mutex);
  if (tap.recording)
    tap.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - written).count());
}

// The first glove's source id in the instance's catalog.
std::string catalog_source(movra_sdk_handle sdk) {
  std::string text(4096, '\0');
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(text.data(), text.size());
  if (movra_sdk_device_catalog(sdk, &output) != MOVRA_STATUS_OK) return {};
  text.resize(output.length);
  return string_after(text, 0, R"("source_id":")");
}

// The capture request awaiting confirmation, left by the progress callback.
struct Prompts {
  std::mutex mutex;
  std::string pending;
};

void on_capture_progress(const movra_topic_record* record, void* user_data) {
  auto& prompts = *static_cast<Prompts*>(user_data);
  const std::string_view text(record->data, record->length);
  const auto awaiting = text.find(R"("state":"awaiting_confirmation")");
  if (awaiting == std::string_view::npos) return;
  std::string request = string_after(text, awaiting, R"("request_id":")");
  std::lock_guard lock(prompts.mutex);
  if (!request.empty()) prompts.pending = std::move(request);
}

testing::GloveSimulatorOptions glove_options() {
  testing::GloveSimulatorOptions options;
  options.pose_rate_hz = kRateHz;
  options.identity.hand = GloveSide::Right;
  options.identity.canonical_sn = "OGM-BENCH-R";
  return options;
}

// The stand-in hand package as a ZIP, installed into the "glove" domain.
bool install_stub_package(const std::filesystem::path& scratch) {
  hand::testing::make_stub_package(scratch / "stub", hand::testing::stub_hand_spec());
  const std::string archive = (scratch / "stub.zip").string();
  {
    const std::string bytes = algorithms::testing::zip_package(scratch / "stub");
    std::FILE* file = std::fopen(archive.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) return false;
  }
  movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  args.domain = text_bytes("glove");
  args.input_archive = text_bytes(archive);
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  if (movra_algorithm_packages_install_from_archive(&args, &report) != MOVRA_STATUS_OK) return false;
  return movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK;
}

// One glove in one instance; with a target, the package's route, a
// background runner and the capture confirmed until commands flow.
struct Rig {
  explicit Rig(bool with_target) : glove(glove_options()) {
    pose.glove = &glove;
    pose.timestamp_key = "\"timestamp_sec\":";
    command.glove = &glove;
    command.timestamp_key = "\"timestamp\":";
    if (home.path().empty()) return;
    if (with_target && !install_stub_package(home.path() / "scratch")) return;
    std::string config = R"({"devices":[{"type":"glove","name":"bench","side":"right","connection":)"
                         R"({"kind":"serial","port":")" +
                         glove.port_path() + R"("}}])";
    if (with_target) {
      config += R"(,"targets":[{"type":"hand","name":"robot","side":"right","source":{"type":"glove",)"
                R"("name":"bench"},"algorithms":[{"id":"stub.hand"}]}],)"
                R"("algorithms":{"calibration":{"interaction":"external"}})";
    }
    config += "}";
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config.data(), config.size(), "1.0", 3);
    if (movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK) return;
    source = catalog_source(sdk);
    // Subscribed before the start, which brings the capture's first prompt.
    if (with_target) {
      if (!subscribe("glove.capture.progress", {}, on_capture_progress, &prompts, capture)) return;
      if (!subscribe("glove.output", kTarget, on_sample, &command, output)) return;
    }
    if (!subscribe("glove.pose", {}, on_sample, &pose, poses)) return;
    if (movra_glove_start(sdk) != MOVRA_STATUS_OK) return;
    started = true;
    if (with_target) {
      if (movra_glove_run_background(sdk) != MOVRA_STATUS_OK) return;
      running = true;
    }
    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline && !flowing(with_target)) {
      confirm_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = flowing(with_target);
  }
  ~Rig() {
    for (auto* subscription : {&poses, &output, &capture}) {
      if (*subscription != 0) (void)movra_sdk_topic_unsubscribe(sdk, subscription);
    }
    if (running) {
      (void)movra_glove_request_stop(sdk);
      (void)movra_glove_join(sdk);
    }
    if (started) (void)movra_glove_stop(sdk);
    if (sdk != 0) (void)movra_sdk_destroy(&sdk);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool subscribe(std::string_view topic, std::string_view target, movra_topic_callback callback,
                 void* user_data, movra_subscription_handle& out) {
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = text_bytes(topic);
    query.source = text_bytes(source);
    query.target = text_bytes(target);
    return movra_sdk_topic_subscribe(sdk, &query, callback, user_data, &out) == MOVRA_STATUS_OK;
  }
  [[nodiscard]] bool flowing(bool with_target) const {
    return pose.samples.load() >= 100 && (!with_target || command.samples.load() >= 100);
  }
  void confirm_pending() {
    std::string request;
    {
      std::lock_guard lock(prompts.mutex);
      request.swap(prompts.pending);
    }
    if (request.empty()) return;
    const std::string value = R"({"action":"confirm","request_id":")" + request + R"("})";
    movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
    write.topic = text_bytes("glove.capture.action");
    write.source = text_bytes(source);
    write.value = text_bytes(value);
    (void)movra_sdk_topic_set(sdk, &write);
  }

  movra::testing::TemporaryDataHome home{"movra-bench-home"};
  testing::GloveSimulator glove;
  Tap pose;
  Tap command;
  Prompts prompts;
  movra_sdk_handle sdk = 0;
  std::string source;
  movra_subscription_handle poses = 0, output = 0, capture = 0;
  bool started = false;
  bool running = false;
  bool ok = false;
};

void start_recording(Tap& tap) {
  std::lock_guard lock(tap.mutex);
  tap.latencies_us.clear();
  tap.recording = true;
}

void stop_recording(Tap& tap, std::vector<double>& into) {
  std::lock_guard lock(tap.mutex);
  tap.recording = false;
  into.insert(into.end(), tap.latencies_us.begin(), tap.latencies_us.end());
}

// One iteration: a second of streaming; the counters are the latencies of
// every sample received meanwhile and the process's CPU.
void measure(benchmark::State& state, Rig& rig, bool with_target) {
  std::vector<double> pose_us, command_us;
  double cpu = 0;
  for (auto _ : state) {
    start_recording(rig.pose);
    start_recording(rig.command);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    cpu += process_cpu_seconds() - before;
    stop_recording(rig.pose, pose_us);
    stop_recording(rig.command, command_us);
  }
  if (pose_us.empty() || (with_target && command_us.empty())) {
    state.SkipWithError("no sample arrived");
    return;
  }
  const double seconds =
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(kWindow).count();
  state.counters["pose_median_us"] = percentile(pose_us, 500);
  const double pose_p99 = percentile(pose_us, 990);
  state.counters["pose_p99_us"] = pose_p99;
  state.counters["poses_per_s"] = static_cast<double>(pose_us.size()) / seconds;
  state.counters["process_cpu_percent"] = 100.0 * cpu / seconds;
  if (with_target) {
    state.counters["command_median_us"] = percentile(command_us, 500);
    state.counters["command_p99_us"] = percentile(command_us, 990);
    state.counters["goal_p99_us"] = pose_p99 + kTickUs + 2000.0;
    state.counters["commands_per_s"] = static_cast<double>(command_us.size()) / seconds;
  }
}

void BM_GloveToJointCommand(benchmark::State& state) {
  Rig rig(true);
  if (!rig.ok) {
    state.SkipWithError("no joint commands came through the installed package");
    return;
  }
  measure(state, rig, true);
}
BENCHMARK(BM_GloveToJointCommand)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GloveToPoseOnly(benchmark::State& state) {
  Rig rig(false);
  if (!rig.ok) {
    state.SkipWithError("the glove did not stream through the SDK");
    return;
  }
  measure(state, rig, false);
}
BENCHMARK(BM_GloveToPoseOnly)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
