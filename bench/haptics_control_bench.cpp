// A haptics command through the haptics control, from apply to the link's
// acknowledgement, beside a bare send_haptics on the same link to the same
// glove simulator: what the control adds (the outcome mapping, the flag swap)
// to the five line writes and the broker round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "glove/haptics_control/haptics_control.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

// One simulated glove and its live broker, shared by both benchmarks so they
// measure the same link. The glove reads more slowly than a host can write,
// so each benchmark lets it catch up, untimed, before the next command.
struct Rig {
  std::atomic<std::uint64_t> received{0};
  std::uint64_t written = 0;
  testing::GloveSimulator glove{{.on_host_line = [this](const std::string&) { received.fetch_add(1); }}};
  std::optional<DirectGloveBroker> broker;
  std::shared_ptr<DirectConnectionState> connection = std::make_shared<DirectConnectionState>();
  std::optional<HapticsControl> control;

  Rig() {
    auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
    if (!endpoint->open() || !glove.wait_for_port_open(true, std::chrono::seconds(10))) return;
    broker.emplace(DirectGloveBroker::spawn(std::move(endpoint),
                                            DirectHapticsPublisher([](const DirectHapticsPublication&) {})));
    *connection->lock_ignoring_poison() = broker->handle();
    const DirectHapticsLinkSource links(GloveConnectionHandle("glove.bench.right", connection));
    auto link = links.upgrade();
    if (!link) return;
    control.emplace(HapticsControl::Ready{
        .link = std::move(*link),
        .source = SourceId::create("glove.bench.right").value(),
        .diagnostics = nullptr,
        .resolved_at = 1.0,
        .transport_failed = std::make_shared<std::atomic<bool>>(false),
    });
  }
};

// Untimed: until the glove has read at least as many lines as were written
// for the commands (re-sends only add to what it reads).
void let_the_glove_catch_up(benchmark::State& state, Rig& shared) {
  state.PauseTiming();
  shared.written += 5;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared.received.load() < shared.written && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  state.ResumeTiming();
}

Rig& rig() {
  static Rig* shared = new Rig();
  return *shared;
}

// Alternating strengths, so every command changes the glove's state.
Haptics command(std::int64_t i) {
  return Haptics{{{"index", static_cast<std::int32_t>(i % 2 == 0 ? 40 : 60)}}};
}

void BM_HapticsControlApply(benchmark::State& state) {
  Rig& shared = rig();
  if (!shared.control) {
    state.SkipWithError("the simulator's link did not come up");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    auto applied = shared.control->apply(command(i++));
    if (!applied) {
      state.SkipWithError(applied.error().message().c_str());
      return;
    }
    let_the_glove_catch_up(state, shared);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HapticsControlApply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSendHaptics(benchmark::State& state) {
  Rig& shared = rig();
  if (!shared.broker) {
    state.SkipWithError("the simulator's link did not come up");
    return;
  }
  const DirectBrokerHandle handle = shared.broker->handle();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto sent =
        DirectBrokerHandle::send_haptics({handle, handle.haptics_epoch()}, command(i++).strengths, 1.0);
    if (!std::holds_alternative<HapticsSendResult::Delivered>(sent.value)) {
      state.SkipWithError("a group was not delivered");
      return;
    }
    let_the_glove_catch_up(state, shared);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendHaptics)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace movra
