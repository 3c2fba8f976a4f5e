// The terminal progress hand-over. Two threads publish 500 capture updates
// a second each (1000/s together) through TerminalProgressHandle; the time
// from each publish call to the worker's drawing of that value is compared
// with a bare condition-variable hand-over of one slot to a consumer thread
// at the same rate (goal: within 2x). A third benchmark measures how long a
// publish blocked on a full slot takes to return once the run is cancelled
// (goal: within one 10 ms slice).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/descriptors.hpp"
#include "terminal/progress/progress_driver.hpp"

namespace {

using namespace movra;
using namespace movra::terminal;
using Clock = std::chrono::steady_clock;

constexpr int kPerThread = 500;  // one second at 500/s per thread
// One publish every 2 ms per thread; two producers give the 1000 a second, spread over 500 × 2 ms
// = 1 s. Both hand-over benchmarks pace themselves by these two constants, which keeps their
// figures comparable.
constexpr auto kPeriod = std::chrono::microseconds(2000);

// The number n travels inside the stage id, because that is the part TimingConsole can read back
// from the drawn text: n = 7 gives the id "st7" and the request id "rst7". Within one run n must
// be unique across both sources, or two updates would share one entry in `drawn`.
algorithms::CaptureProgress update(const SourceId& source, int n) {
  const std::string id = "st" + std::to_string(n);
  auto stage = algorithms::CaptureStageProgress::create(
                   id, "p", false, algorithms::CaptureStageState::AwaitingConfirmation,
                   algorithms::CaptureStageOrigin::NewCapture, 0, 3, "r" + id)
                   .value();
  return algorithms::CaptureProgress::create("s", algorithms::CaptureSessionState::Running, std::nullopt,
                                             source.text(), "left", "op", std::move(stage))
      .value();
}

// Notes when the worker drew each update: the stage id "st<n>" after the
// source's "[Capture] <source>\n" line.
class TimingConsole final : public platform::ConsoleStream {
 public:
  bool is_terminal() override { return false; }
  bool enable_escape_sequences() override { return false; }
  // The time is taken before the parsing and the lock, so neither counts as latency. Text without
  // a stage line is accepted and ignored. In "\nst7:" the newline is at 0 and the colon at 4, so
  // the digits start at 3 and are 4 - 0 - 3 = 1 long. The colon is searched from the newline on,
  // which skips any colon earlier in the text.
  bool write(std::string_view text, std::string_view) override {
    const auto now = Clock::now();
    const auto at = text.find("\nst");
    if (at == std::string_view::npos) return true;
    const int n = std::atoi(std::string(text.substr(at + 3, text.find(':', at) - at - 3)).c_str());
    std::lock_guard lock(mutex);
    drawn[n] = now;
    return true;
  }
  // Guards `drawn`, which is filled by whichever thread writes and polled by the benchmark's
  // thread. Both members are public so that the benchmark can hold the lock while it reads the
  // map.
  std::mutex mutex;
  // Keyed by update number, so its size is the count of distinct updates drawn; a repeated drawing
  // replaces the time and doesn't raise the count.
  std::map<int, Clock::time_point> drawn;
};

struct NoControl final : CaptureControlService {
  std::expected<void, std::string> confirm(const SourceId&, std::string_view) override { return {}; }
  std::expected<void, std::string> skip(const SourceId&, std::string_view) override { return {}; }
  std::expected<void, std::string> cancel(const SourceId&, std::string_view) override { return {}; }
  std::expected<void, std::string> retry(const SourceId&, std::string_view) override { return {}; }
};

// Takes its own copy because it sorts. The percentiles are plain indexes: of 1000 values p50 is
// entry 500 and p99 entry 990. For a non-empty list size * 99 / 100 stays below the size; an empty
// list reports zeros instead of dividing by zero.
void report(benchmark::State& state, std::vector<double> latencies_us) {
  std::sort(latencies_us.begin(), latencies_us.end());
  double sum = 0;
  for (double v : latencies_us) sum += v;
  state.counters["mean_us"] = latencies_us.empty() ? 0 : sum / static_cast<double>(latencies_us.size());
  state.counters["p50_us"] = latencies_us.empty() ? 0 : latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us.empty() ? 0 : latencies_us[latencies_us.size() * 99 / 100];
  state.counters["values"] = static_cast<double>(latencies_us.size());
}

void BM_PublishToWorker(benchmark::State& state) {
  for (auto _ : state) {
    platform::testing::TestPipe input;
    auto console = std::make_shared<TimingConsole>();
    const SourceId a = SourceId::create("glove.a.left").value();
    const SourceId b = SourceId::create("glove.b.right").value();
    TerminalProgressStart start;
    start.sources = {a, b};
    start.capture_snapshot = {{a, std::nullopt}, {b, std::nullopt}};
    start.console.input = input.read_end();
    start.console.error = input.read_end();
    // Answers this one variable itself, so the result doesn't depend on the environment of the
    // shell that runs the benchmark.
    start.console.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MOVRA_INTERACTIVE_CONSOLE") return "1";
      return std::nullopt;
    };
    start.output = console;
    start.control = std::make_shared<NoControl>();
    start.cancelled = std::make_shared<std::atomic<bool>>(false);
    auto driver = TerminalProgressDriver::start(std::move(start));
    if (!driver) {
      state.SkipWithError("start failed");
      return;
    }
    const auto handle = driver->handle();
    // Sized before the threads start and never resized. Each producer writes only its own half
    // (0-499 and 500-999), so no lock is needed, and the joins make the times visible to this
    // thread.
    std::vector<Clock::time_point> sent(2 * kPerThread);
    // Shared by both sources, so each publish gets a number of its own, beginning at 1.
    std::atomic<std::uint64_t> sequence{0};
    auto producer = [&](const SourceId& source, int first) {
      auto next = Clock::now();
      for (int i = 0; i < kPerThread; ++i) {
        // Deadlines advance from the previous deadline, not from the wake-up, so one late publish
        // doesn't shift the rest and the average rate holds.
        next += kPeriod;
        std::this_thread::sleep_until(next);
        const int n = first + i;
        // Noted before the update is built and handed over, so a publish that has to wait for the
        // slot shows up in the latency.
        sent[n] = Clock::now();
        (void)handle.update_capture(sequence.fetch_add(1) + 1, update(source, n));
      }
    };
    std::thread ta(producer, a, 0);
    std::thread tb(producer, b, kPerThread);
    ta.join();
    tb.join();
    // A returned publish means handed over, not drawn, so the loop polls until all 1000 numbers
    // appear. After 5 s it goes on with what was drawn, and the "values" counter then shows fewer
    // than 1000.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(console->mutex);
        if (console->drawn.size() >= sent.size() || Clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)driver->stop();
    std::vector<double> latencies;
    std::lock_guard lock(console->mutex);
    for (const auto& [n, at] : console->drawn)
      latencies.push_back(std::chrono::duration<double, std::micro>(at - sent[n]).count());
    state.PauseTiming();
    report(state, std::move(latencies));
    state.ResumeTiming();
  }
}
// A single pass already holds 1000 samples. Its run time is mostly the one second of pacing; the
// result is in the counters.
BENCHMARK(BM_PublishToWorker)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareConditionVariableHandOver(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> slot;
    bool done = false;
    std::vector<Clock::time_point> sent(2 * kPerThread), taken(2 * kPerThread);
    std::thread consumer([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        // One condition variable serves the consumer and both producers with different conditions.
        // Hence notify_all throughout: notify_one could wake a producer that still finds the slot
        // full while the consumer sleeps on.
        changed.wait(lock, [&] { return slot.has_value() || done; });
        // The slot is checked before `done`, so a value still in it is taken before the thread
        // ends.
        if (slot) {
          taken[*slot] = Clock::now();
          slot.reset();
          changed.notify_all();
        } else if (done) {
          return;
        }
      }
    });
    auto producer = [&](int first) {
      auto next = Clock::now();
      for (int i = 0; i < kPerThread; ++i) {
        next += kPeriod;
        std::this_thread::sleep_until(next);
        const int n = first + i;
        std::unique_lock lock(mutex);
        // Noted before the wait for an empty slot, so time spent behind an earlier value counts
        // here as well.
        sent[n] = Clock::now();
        changed.wait(lock, [&] { return !slot.has_value(); });
        slot = n;
        changed.notify_all();
      }
    };
    std::thread ta(producer, 0);
    std::thread tb(producer, kPerThread);
    ta.join();
    tb.join();
    {
      std::unique_lock lock(mutex);
      // `done` is set only once the last value was taken. Every entry of `taken` is therefore
      // filled, and the loop below can subtract without checking.
      changed.wait(lock, [&] { return !slot.has_value(); });
      done = true;
      changed.notify_all();
    }
    consumer.join();
    std::vector<double> latencies;
    for (std::size_t n = 0; n < sent.size(); ++n)
      latencies.push_back(std::chrono::duration<double, std::micro>(taken[n] - sent[n]).count());
    report(state, std::move(latencies));
  }
}
BENCHMARK(BM_BareConditionVariableHandOver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A worker busy in a control call leaves the slot full; the next publish
// waits until the run's cancellation or the driver's stop.
void BM_BlockedPublishAfterCancel(benchmark::State& state) {
  struct Busy final : CaptureControlService {
    // Starts at zero, so confirm holds the calling worker until the benchmark releases it.
    std::binary_semaphore gate{0};
    std::atomic<bool> entered{false};
    std::expected<void, std::string> confirm(const SourceId&, std::string_view) override {
      entered = true;
      gate.acquire();
      return {};
    }
    std::expected<void, std::string> skip(const SourceId&, std::string_view) override { return {}; }
    std::expected<void, std::string> cancel(const SourceId&, std::string_view) override { return {}; }
    std::expected<void, std::string> retry(const SourceId&, std::string_view) override { return {}; }
  };
  std::vector<double> returns_us;
  for (auto _ : state) {
    platform::testing::TestPipe input;
    const SourceId a = SourceId::create("glove.a.left").value();
    auto busy = std::make_shared<Busy>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    TerminalProgressStart start;
    start.sources = {a};
    // The snapshot already holds a stage awaiting confirmation, which gives the newline written
    // below something to confirm.
    start.capture_snapshot = {{a, update(a, 0)}};
    start.console.input = input.read_end();
    start.console.error = input.read_end();
    start.console.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MOVRA_INTERACTIVE_CONSOLE") return "1";
      return std::nullopt;
    };
    start.output = std::make_shared<TimingConsole>();
    start.control = busy;
    start.cancelled = cancelled;
    auto driver = TerminalProgressDriver::start(std::move(start));
    if (!driver) {
      state.SkipWithError("start failed");
      return;
    }
    const auto handle = driver->handle();
    input.write("\n");
    while (!busy->entered) std::this_thread::yield();
    (void)handle.update_capture(1, update(a, 1));  // fills the slot
    std::atomic<bool> waiting{false};
    // Needs no atomic: the publisher writes it before it ends, and it is read only after the join.
    Clock::time_point returned;
    std::thread publisher([&] {
      waiting = true;
      (void)handle.update_capture(2, update(a, 2));
      returned = Clock::now();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // well inside its wait
    const auto cancel_at = Clock::now();
    std::optional<std::thread> stopper;
    if (state.range(0) == 0) {
      cancelled->store(true);  // the run's cancellation: no wake-up, the slice notices
    } else {
      // Stop gets its own thread because the worker is still held in confirm, and the gate opens
      // only after the publisher has returned. A stop that waits for the worker would block this
      // thread for good.
      stopper.emplace([&] { (void)driver->stop(); });  // stop wakes every waiter
    }
    // The publisher must be back before the gate opens. Otherwise the freed worker could empty the
    // slot, and the publish would return for that reason instead of the cancellation. The stopper
    // is joined last, once the worker can move again.
    publisher.join();
    returns_us.push_back(std::chrono::duration<double, std::micro>(returned - cancel_at).count());
    busy->gate.release();
    if (stopper) {
      stopper->join();
    } else {
      (void)driver->stop();
    }
  }
  std::sort(returns_us.begin(), returns_us.end());
  // The largest of the 20 iterations is the figure to hold against the 10 ms goal; p50 is entry 10
  // of the sorted times.
  state.counters["max_return_us"] = returns_us.back();
  state.counters["p50_return_us"] = returns_us[returns_us.size() / 2];
}
// Arg 0: the run's cancellation flag alone; 1: TerminalProgressDriver::stop.
BENCHMARK(BM_BlockedPublishAfterCancel)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
