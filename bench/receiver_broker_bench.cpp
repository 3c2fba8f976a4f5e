// What the receiver link's broker costs: deframing the receiver's byte
// stream, and snapshot notifications carried from a simulated receiver on a
// pseudo-terminal through the broker to its snapshot channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/broker/broker.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "glove/zorp/frame.hpp"
#include "glove/zorp/stream.hpp"

namespace movra {
namespace {

using Clock = std::chrono::steady_clock;

// A second of a two-glove stream at 200 Hz each, cut into serial reads of
// up to 512 bytes.
void BM_ReceiverDeframeSnapshots(benchmark::State& state) {
  Bytes stream;
  constexpr std::size_t frames = 400;
  for (std::size_t i = 0; i < frames; ++i) {
    const GloveSide side = i % 2 == 0 ? GloveSide::Right : GloveSide::Left;
    const Bytes frame =
        encode_zorp_frame(0x03, 0x10, 0x80, static_cast<std::uint8_t>(i),
                          testing::simulated_snapshot_payload(side, static_cast<std::uint32_t>(i)));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t decoded = 0;
  for (auto _ : state) {
    ZorpStreamDeframer deframer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t size = std::min(chunk, stream.size() - at);
      auto items = deframer.push(ByteView(stream.data() + at, size));
      decoded += items.size();
      benchmark::DoNotOptimize(items);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(decoded), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiverDeframeSnapshots)->Arg(90)->Arg(512);

// Two gloves streaming at the given rate each for one second of real time:
// the snapshots that reached the channel per second, and those dropped.
void BM_ReceiverBrokerSnapshotThroughput(benchmark::State& state) {
  testing::ReceiverSimulatorOptions options;
  options.routes = {testing::SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    testing::SimulatedRoute{.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  options.snapshot_rate_hz = static_cast<double>(state.range(0));
  testing::ReceiverSimulator sim(options);
  auto started = ReceiverBroker::start(std::make_unique<SystemSerialEndpoint>(sim.port_path()), {});
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  auto& events = started->second;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  double seconds = 0;
  for (auto _ : state) {
    sim.set_streaming("R1", true);
    sim.set_streaming("L1", true);
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds{1};
    while (Clock::now() < until) {
      if (events.snapshots().recv_until(until)) ++received;
      while (auto code = events.traffic().try_recv()) {
        if (*code == ReceiverTrafficCode::NotifyQueueFull) ++dropped;
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    sim.set_streaming("R1", false);
    sim.set_streaming("L1", false);
    while (events.snapshots().try_recv()) {
    }
  }
  state.counters["snapshots_per_s"] = static_cast<double>(received) / seconds;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["wanted_per_s"] = 2.0 * static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReceiverBrokerSnapshotThroughput)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movra
