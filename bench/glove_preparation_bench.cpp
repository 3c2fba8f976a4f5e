// The glove device preparation of 1, 2 and 4 explicitly configured gloves on
// simulated ports beside one bare "id" round trip through a direct broker:
// preparing N gloves asks each once, one after the other.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/console.hpp"

namespace {

using movra::testing::GloveSimulator;
using movra::testing::GloveSimulatorOptions;

// Builds one simulated glove per count, with serial numbers such as OGM-PREP-0 to OGM-PREP-3 for a
// count of 4. Gloves, port list and lock are set up before the loop, so starting the simulators is
// not timed.
void BM_PrepareExplicitGloves(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto lister = std::make_shared<movra::testing::SimulatedPortLister>();
  std::vector<std::unique_ptr<GloveSimulator>> gloves;
  movra::json::Array devices;
  for (int i = 0; i < count; ++i) {
    GloveSimulatorOptions options;
    options.identity.canonical_sn = "OGM-PREP-" + std::to_string(i);
    gloves.push_back(std::make_unique<GloveSimulator>(options));
    lister->add({gloves.back()->port_path(), "OrvixGlove Max", std::nullopt});
    // The entry carries the simulator's own port path, so the configured port and the one added to
    // the lister are the same string.
    devices.push_back(movra::json::Object{
        {"type", "glove"},
        {"connection", movra::json::Object{{"kind", "serial"}, {"port", gloves.back()->port_path()}}}});
  }
  auto lock = movra::make_serial_factory_lock(std::make_unique<movra::SystemSerialFactory>(lister));
  const movra::DebugTraceRecorder debug_trace;
  auto buffer = movra::TopicBuffer::create(movra::kDefaultTopicHistoryCapacity).value();
  const auto hub = movra::DiagnosticsHub::create(
      buffer, nullptr,
      std::make_shared<movra::platform::testing::RecordingConsole>(
          movra::platform::testing::RecordingConsole::Options{.terminal = false, .escape_sequences = false}));
  for (auto _ : state) {
    // Built anew from devices in each pass, so nothing the preparation does to config carries over
    // into the next pass. The copy counts in the measured time.
    movra::json::Value config = movra::json::Object{{"devices", devices}};
    if (!movra::prepare_glove_devices(config, lock, debug_trace, hub)) {
      state.SkipWithError("the preparation failed");
      return;
    }
    benchmark::DoNotOptimize(config);
  }
}
// Wall time, because waiting for a glove's reply uses little CPU on this thread.
BENCHMARK(BM_PrepareExplicitGloves)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The glove is declared before the broker, so the simulated port outlives the broker that uses it.
void BM_BareIdRoundTrip(benchmark::State& state) {
  GloveSimulator glove;
  auto endpoint = std::make_unique<movra::SystemSerialEndpoint>(glove.port_path());
  if (!endpoint->open()) {
    state.SkipWithError("the simulated glove's port did not open");
    return;
  }
  // The endpoint is opened first and then handed over; after the move the broker owns it.
  auto broker = movra::DirectGloveBroker::spawn(std::move(endpoint));
  for (auto _ : state) {
    auto reply = broker.handle().request(movra::GloveCommand::Id, "id", std::chrono::seconds(1));
    if (!reply) {
      state.SkipWithError("the glove did not answer");
      // A break, not a return, so that the broker is still shut down below.
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  (void)broker.shutdown();
}
BENCHMARK(BM_BareIdRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
