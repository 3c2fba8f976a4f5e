// A directly attached glove streaming through the whole driver (broker,
// routing, receive thread, decoding, topic publication) beside a bare loop
// that only reads the same pseudo-terminal and splits the stream: latency
// from the simulated glove's write of a pose line to its publication on the
// telemetry topic (median and 99th percentile) at 100, 200 and 1000 Hz, and
// the process CPU time per second of streaming for one glove.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_serial_loop.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "glove/serial/direct/driver/testing/driver_access.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "glove/zorp/stream.hpp"

namespace {

using Access = movra::SerialGloveDriverTestAccess;

using Clock = std::chrono::steady_clock;
using namespace movra;

// Each iteration of the CPU cases sleeps this long. Those cases divide their totals by the
// iteration count alone, so the figures are per second just because the window is exactly one
// second; another length would need a scale factor there.
constexpr auto kCpuWindow = std::chrono::seconds(1);

// Sorts the caller's vector in place and picks by rank, without interpolation. The vector must not
// be empty, since size() - 1 would wrap around. With 300 values, permille 500 picks index 150 and
// 990 picks index 297, the third largest; the min keeps permille 1000 on the last element.
double percentile(std::vector<double>& values, std::size_t permille) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * permille / 1000)];
}

// Leaves the counters unset when no sample was taken, which also keeps percentile's non-empty
// precondition.
void report(benchmark::State& state, std::vector<double>& latencies_us) {
  if (latencies_us.empty()) return;
  state.counters["median_us"] = percentile(latencies_us, 500);
  state.counters["p99_us"] = percentile(latencies_us, 990);
}

// Turns a pose line's timestamp, counted in seconds from the simulator's start, into an instant on
// the steady clock, so it can be subtracted from a local Clock::now(). A timestamp of 0.25 gives
// started_at() plus 250 ms.
Clock::time_point written_at(const testing::GloveSimulator& glove, double seconds) {
  return glove.started_at() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// std::clock covers the whole process, so work on background threads is counted even while the
// calling thread sleeps.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One glove behind the full driver, streaming telemetry.
struct DriverRig {
  explicit DriverRig(double rate) : glove(testing::GloveSimulatorOptions{.pose_rate_hz = rate}) {
    auto factory = std::make_unique<testing::SimulatedSerialFactory>();
    factory->add_port({.path = glove.port_path(), .description = "OrvixGlove Max", .usb_serial_number = {}});
    // The port named here must be the path registered with the factory above, as both refer to the
    // simulator's pseudo-terminal.
    json::Value device_spec = {{"type", "glove"},
                               {"source", "glove.g1.right"},
                               {"connection", {{"kind", "serial"}, {"port", glove.port_path()}}},
                               {"settings", {{"side", "right"}}}};
    driver = SerialGloveDriver::create(DeviceSpec::from_value(device_spec).value(),
                                       make_serial_factory_lock(std::move(factory)))
                 .value();
    driver->attach_runtime(
        Access::source(*driver),
        DeviceRuntimeContext{.topic_buffer = buffer, .diagnostics = hub, .debug_trace = nullptr});
    telemetry =
        buffer
            ->slot<GloveFeatureTelemetry>(Topic::source(Access::source(*driver), device_telemetry_topic_key))
            .value();
    // The wishes, the runtime context and the telemetry slot are all in place before the driver
    // connects and starts.
    Access::set_stream_wishes(*driver, true, false);
    // start runs only if connect succeeded. A failure of either leaves ok false, and the
    // benchmarks then skip with an error.
    ok = driver->connect() && driver->start(Access::source(*driver));
  }
  // Disconnects while the simulator, buffer and hub still exist, because members are destroyed
  // after this body.
  ~DriverRig() {
    if (driver) (void)driver->disconnect();
  }

  // Declaration order matters: the constructor reads the glove's port path, hub is built from
  // buffer, and the glove, declared first, is destroyed last, after the driver that uses its port.
  testing::GloveSimulator glove;
  std::shared_ptr<TopicBuffer> buffer = TopicBuffer::create(16).value();
  std::shared_ptr<DiagnosticsHub> hub = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer));
  std::unique_ptr<SerialGloveDriver> driver;
  std::shared_ptr<TopicSlot<GloveFeatureTelemetry>> telemetry;
  bool ok = false;
};

void BM_DriverPoseToTelemetry(benchmark::State& state) {
  DriverRig rig(static_cast<double>(state.range(0)));
  if (!rig.ok) {
    state.SkipWithError("the driver did not start streaming");
    return;
  }
  std::vector<double> latencies_us;
  // Publications made before the loop are left out by starting from the current count.
  std::uint64_t seen = rig.telemetry->publication_count();
  for (auto _ : state) {
    // One publication per iteration, timed from its pose line's write stamp.
    while (rig.telemetry->publication_count() == seen) {
    }
    // The time is taken as soon as the spin ends, before the count and sample are read, so those
    // reads do not add to the latency.
    const auto now = Clock::now();
    // Re-reading the count instead of adding one skips publications that arrived in the meantime:
    // if it went from 7 to 9, the next iteration waits for the tenth.
    seen = rig.telemetry->publication_count();
    const auto sample = rig.telemetry->latest();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(
                               now - written_at(rig.glove, sample->value->payload.timestamp_sec))
                               .count());
  }
  report(state, latencies_us);
}
// The count is fixed because each iteration waits for a publication: 300 of them take about 3 s at
// 100 Hz and 0.3 s at 1000 Hz.
BENCHMARK(BM_DriverPoseToTelemetry)
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The measuring thread sleeps through the window instead of spinning as the latency case does, so
// its own polling does not inflate the CPU figure.
void BM_DriverStreamingCpu(benchmark::State& state) {
  DriverRig rig(static_cast<double>(state.range(0)));
  if (!rig.ok) {
    state.SkipWithError("the driver did not start streaming");
    return;
  }
  double cpu = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    const auto published = rig.telemetry->publication_count();
    std::this_thread::sleep_for(kCpuWindow);
    cpu += cpu_seconds() - before;
    frames += rig.telemetry->publication_count() - published;
  }
  // Two windows that used 0.03 s of CPU each give 1000 * 0.06 / 2 = 30 ms per second.
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DriverStreamingCpu)->Arg(100)->Arg(200)->Arg(1000)->Iterations(2)->UseRealTime();

// The bare loop: the endpoint's reads split into items on one thread, each
// line's "ts" read by a text search.
struct BareLoop {
  explicit BareLoop(double rate) : glove(testing::GloveSimulatorOptions{.pose_rate_hz = rate}) {}
  void on_line(std::string_view text, Clock::time_point now) {
    // The search key is five characters long, hence the offset of 5 to the number. from_chars
    // skips no white space, so the digits must follow the colon directly. Items without a readable
    // timestamp are not counted.
    const auto at = text.find("\"ts\":");
    double seconds = 0;
    if (at == std::string_view::npos ||
        std::from_chars(text.data() + at + 5, text.data() + text.size(), seconds).ec != std::errc{}) {
      return;
    }
    // The latency is stored before items is raised, so a reader that sees the new count finds this
    // line's latency or a newer one.
    last_latency_us = std::chrono::duration<double, std::micro>(now - written_at(glove, seconds)).count();
    items.fetch_add(1);
  }

  testing::GloveSimulator glove;
  std::atomic<std::uint64_t> items{0};
  std::atomic<double> last_latency_us{0};
  // Declared after the glove and both atomics because its callback uses them: they exist before
  // the loop is built and outlive it on destruction.
  bench::BareSerialLoop loop{glove.port_path(),
                             [this](std::string_view text, Clock::time_point now) { on_line(text, now); }};
  const bool ok = loop.ok();
};

void BM_BareReadSplitLatency(benchmark::State& state) {
  BareLoop loop(static_cast<double>(state.range(0)));
  if (!loop.ok) {
    state.SkipWithError("the simulated glove's port did not open");
    return;
  }
  std::vector<double> latencies_us;
  std::uint64_t seen = loop.items.load();
  for (auto _ : state) {
    while (loop.items.load() == seen) {
    }
    seen = loop.items.load();
    // This is the latency computed in on_line, so the delay until this thread notices the new
    // count is not included.
    latencies_us.push_back(loop.last_latency_us.load());
  }
  report(state, latencies_us);
}
BENCHMARK(BM_BareReadSplitLatency)
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Uses the same window, rates and iteration count as the driver's CPU case, so the two sets of
// counters can be compared directly.
void BM_BareReadSplitCpu(benchmark::State& state) {
  BareLoop loop(static_cast<double>(state.range(0)));
  if (!loop.ok) {
    state.SkipWithError("the simulated glove's port did not open");
    return;
  }
  double cpu = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    const auto seen = loop.items.load();
    std::this_thread::sleep_for(kCpuWindow);
    cpu += cpu_seconds() - before;
    frames += loop.items.load() - seen;
  }
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareReadSplitCpu)->Arg(100)->Arg(200)->Arg(1000)->Iterations(2)->UseRealTime();

}  // namespace
