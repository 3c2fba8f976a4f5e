// What the debug trace writer keeps up with: one producer offers records
// through a lossy observer at a paced rate (1k, 5k, 20k and 100k records/s,
// and unpaced), the writer thread writes them into a real session in a temporary
// data home, and the run reports the records written per second, the share
// dropped because the 64-record queue was full, and the producer's own cost
// per offer. Beside it, a plain loop formats the same record lines and
// appends each to a file on the producer's thread, with no queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/config/records.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/value.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/record_line.hpp"
#include "core/observability/debug/recorder.hpp"
#include "platform/fs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using movra::DebugProbe;
using movra::DebugProjectionResult;
using movra::DebugTraceRecorder;

// A small record of the kind the runtime traces: a counter, a value, a label.
struct Reading {
  std::uint64_t index = 0;
  double value = 0.0;
  std::string label;
};

DebugProjectionResult project_reading(const Reading& reading) {
  movra::json::Value out = movra::json::Value::object();
  out["index"] = reading.index;
  out["label"] = reading.label;
  out["value"] = reading.value;
  return out;
}

Reading reading(std::uint64_t index) { return Reading{index, static_cast<double>(index) * 0.5, "bench"}; }

using movra::testing::TemporaryDataHome;

// Sleeps until shortly before `deadline`, then spins: a plain sleep
// overshoots by tens of microseconds, a whole interval at 20k/s.
void pace_until(Clock::time_point deadline) {
  constexpr auto spin = std::chrono::microseconds(100);
  if (Clock::now() + spin < deadline) std::this_thread::sleep_until(deadline - spin);
  while (Clock::now() < deadline) {
  }
}

// The deadline of offer `index` at `rate` records/s from `start`; 0 is unpaced.
std::optional<Clock::time_point> deadline_of(Clock::time_point start, std::int64_t rate,
                                             std::uint64_t index) {
  if (rate <= 0) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(index) / static_cast<double>(rate)));
}

void report(benchmark::State& state, double written, double dropped, double offered, Clock::duration elapsed,
            Clock::duration producer) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["records_per_s"] = seconds > 0 ? written / seconds : 0.0;
  state.counters["drop_rate"] = offered > 0 ? dropped / offered : 0.0;
  state.counters["dropped"] = dropped;
  state.counters["producer_ns"] =
      offered > 0 ? std::chrono::duration<double, std::nano>(producer).count() / offered : 0.0;
}

// Arg: offered records/s (0: as fast as the producer can). One session per
// run; the elapsed time runs until the writer has handled every offer.
void BM_DebugTraceWriter(benchmark::State& state) {
  static const TemporaryDataHome home;
  if (home.path().empty()) {
    state.SkipWithError("no temporary data home");
    return;
  }
  const DebugTraceRecorder recorder = DebugTraceRecorder::create(movra::DebugConfig{}, home.path());
  // The "runtime" module is always enabled; the probe is lossy like the
  // runtime's own, so a full queue drops instead of holding the producer.
  auto observer = recorder.observer(DebugProbe<Reading>::create(
      "runtime", "bench_reading", true,
      movra::DebugContext{
          .sample_source = std::nullopt, .source = "bench", .target = std::nullopt, .always_record = true},
      project_reading, project_reading));
  if (!observer) {
    state.SkipWithError("recorder did not start its session");
    return;
  }
  movra::DebugTraceRuntime& runtime = *recorder.runtime();
  const std::uint64_t dropped_before = runtime.queue.dropped_record_count.load();

  const std::int64_t rate = state.range(0);
  std::uint64_t offered = 0;
  Clock::duration producer{};
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (const auto deadline = deadline_of(start, rate, offered)) pace_until(*deadline);
    const Clock::time_point before = Clock::now();
    observer->observe(std::make_shared<const Reading>(reading(offered)));
    producer += Clock::now() - before;
    ++offered;
  }
  recorder.wait_idle();
  const Clock::duration elapsed = Clock::now() - start;

  const double dropped = static_cast<double>(runtime.queue.dropped_record_count.load() - dropped_before);
  // Every offer not dropped is on disk once the idle wait returns; the
  // persisted count also holds the writer's own gap records.
  const double written = static_cast<double>(offered) - dropped;
  if (static_cast<double>(runtime.persisted_record_count.load()) < written) {
    state.SkipWithError("the writer lost records it was handed");
  }
  report(state, written, dropped, static_cast<double>(offered), elapsed, producer);
  const std::filesystem::path session = runtime.directory;
  observer.reset();
  recorder.close();
  std::error_code ignored;
  std::filesystem::remove_all(session, ignored);
}
BENCHMARK(BM_DebugTraceWriter)
    ->ArgName("rate")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(0)
    ->MinTime(0.2)
    ->UseRealTime();

// The same record lines, formatted and appended on the producer's thread:
// no queue, nothing dropped, the producer pays for every write.
void BM_PlainAppendLoop(benchmark::State& state) {
  static const TemporaryDataHome home;
  if (home.path().empty()) {
    state.SkipWithError("no temporary data home");
    return;
  }
  const std::filesystem::path path = home.path() / "runtime.jsonl";
  {
    auto file = movra::platform::AppendFile::open(path);
    if (!file) {
      state.SkipWithError("cannot open the record file");
      return;
    }
    const std::int64_t rate = state.range(0);
    std::uint64_t offered = 0;
    Clock::duration producer{};
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
      if (const auto deadline = deadline_of(start, rate, offered)) pace_until(*deadline);
      const Clock::time_point before = Clock::now();
      auto fields = project_reading(reading(offered));
      const auto line =
          movra::build_debug_record("session-bench", offered + 1, "runtime", "bench_reading",
                                    std::string_view("bench"), std::nullopt, std::move(*fields));
      if (!file->write(movra::debug_record_text(line))) {
        state.SkipWithError("write failed");
        break;
      }
      producer += Clock::now() - before;
      ++offered;
    }
    const Clock::duration elapsed = Clock::now() - start;
    report(state, static_cast<double>(offered), 0.0, static_cast<double>(offered), elapsed, producer);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}
BENCHMARK(BM_PlainAppendLoop)
    ->ArgName("rate")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(0)
    ->MinTime(0.2)
    ->UseRealTime();

}  // namespace
