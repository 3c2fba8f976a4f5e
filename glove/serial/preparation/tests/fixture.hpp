/*
 * Builds a complete environment for one preparation test: simulated ports, the factory that works
 * on them, the lock around it, a diagnostics hub and a plain debug trace recorder. Port
 * identification and discovery pass through counters before they are forwarded, so a test can
 * assert how often either happened. Ownership of the factory moves into the lock during
 * construction, and the rig keeps a raw pointer for reading the counters.
 */
#pragma once
// What the preparation tests share: simulator ports behind the system
// factory's rules (with the shared discovery when asked for), a real
// diagnostics hub whose retained events the tests read, and no debug trace.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/serial/factory/testing/forwarding_serial_factory.hpp"
#include "glove/serial/preparation/records.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "platform/testing/console.hpp"

namespace movra::testing {

// The system factory over the simulator ports, counting port
// identifications and discoveries.
class CountingFactory final : public ForwardingSerialFactory {
 public:
  CountingFactory(const std::shared_ptr<SimulatedPortLister>& lister, bool with_discovery)
      : ForwardingSerialFactory(lister, with_discovery ? system_glove_discovery_run(lister) : nullptr) {}

  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder* debug_trace) override {
    // Counted before forwarding, so a discovery that fails still counts.
    ++discoveries;
    return ForwardingSerialFactory::discover(debug_trace);
  }
  std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identify_port_with(
      const DeviceSpec& device) override {
    ++identifications;
    return ForwardingSerialFactory::identify_port_with(device);
  }

  std::atomic<int> identifications{0};
  std::atomic<int> discoveries{0};
};

struct PreparationRig {
  // Initializers run in member order: the lister exists first, the raw pointer is taken while
  // factory_owner still holds the factory, and only then does the lock receive it. Afterwards
  // factory_owner is null, so tests go through factory.
  explicit PreparationRig(bool with_discovery = false)
      : factory_owner(std::make_unique<CountingFactory>(lister, with_discovery)),
        factory(factory_owner.get()),
        lock(make_serial_factory_lock(std::move(factory_owner))) {}

  void add(const std::string& path, std::string description) {
    lister->add(SimulatedPort{path, std::move(description), std::nullopt});
  }

  [[nodiscard]] PreparationContext context() { return PreparationContext{lock, debug_trace, hub, {}}; }

  [[nodiscard]] std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& sample : hub.retained_events()) out.push_back(sample->value->code);
    return out;
  }

  std::shared_ptr<SimulatedPortLister> lister = std::make_shared<SimulatedPortLister>();
  std::unique_ptr<CountingFactory> factory_owner;
  CountingFactory* factory;
  std::shared_ptr<SerialFactoryLock> lock;
  DebugTraceRecorder debug_trace;
  std::shared_ptr<TopicBuffer> buffer = TopicBuffer::create(kDefaultTopicHistoryCapacity).value();
  // Must stay declared after buffer, which its initializer reads.
  DiagnosticsHub hub = DiagnosticsHub::create(
      buffer, nullptr,
      std::make_shared<platform::testing::RecordingConsole>(
          platform::testing::RecordingConsole::Options{.terminal = false, .escape_sequences = false}));
};

// Malformed text gives a default json::Value instead of an error, so a typo in a test literal
// surfaces only in a later check.
inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace movra::testing
