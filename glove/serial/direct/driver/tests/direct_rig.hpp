/*
 * Builds the surroundings in which a direct driver runs without hardware. The rig starts a
 * simulator, offers its port through a simulated factory, and creates drivers on that factory
 * which publish into the rig's buffer and hub. Tests then act on the simulator and read the slots
 * and events. A driver uses the rig's port, so declare the rig before it.
 */
#pragma once
// What the direct driver tests share: a glove simulator on a pseudo-terminal
// behind a serial factory, a topic buffer and a diagnostics hub to attach,
// and the reading of what the driver published.

#include <memory>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/json/reader.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "glove/serial/direct/driver/testing/driver_access.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra::testing {

// Gives every key that a resolved identity needs; with the default argument the values are those
// of a default simulated glove.
inline json::Value full_identity_settings(const SimulatedGloveIdentity& identity = {}) {
  return json::Value{{"side", std::string(to_text(identity.hand))},   {"canonical_sn", identity.canonical_sn},
                     {"device_type", identity.device_type},           {"model", identity.model},
                     {"firmware_version", identity.firmware_version}, {"hand_source", identity.hand_source}};
}

inline DeviceSpec glove_spec(const std::string& source, json::Value settings, json::Value connection) {
  json::Value value = {{"type", "glove"},
                       {"source", source},
                       {"connection", std::move(connection)},
                       {"settings", std::move(settings)}};
  // A record that does not parse throws here and so fails the test at once.
  return DeviceSpec::from_value(value).value();
}

class DirectRig {
 public:
  explicit DirectRig(GloveSimulatorOptions options = {}) : sim(std::move(options)) {
    auto factory = std::make_unique<SimulatedSerialFactory>();
    factory->add_port(SimulatedPort{
        .path = sim.port_path(), .description = "OrvixGlove Max", .usb_serial_number = std::nullopt});
    factory_lock = make_serial_factory_lock(std::move(factory));
  }

  [[nodiscard]] DeviceSpec device_spec(json::Value settings = json::Value{{"side", "right"}},
                                       const std::string& source = "glove.g1.right") const {
    return glove_spec(source, std::move(settings),
                      json::Value{{"kind", "serial"}, {"port", sim.port_path()}});
  }

  // Attaching comes before the caller can connect, so the status of the first connection already
  // reaches the rig's buffer. With attach false the driver is returned without a runtime.
  [[nodiscard]] std::unique_ptr<SerialGloveDriver> driver(DeviceSpec device, bool attach = true) {
    auto built = SerialGloveDriver::create(std::move(device), factory_lock);
    if (!built) throw std::runtime_error(built.error().message());
    if (attach) (*built)->attach_runtime(SerialGloveDriverTestAccess::source(**built), runtime());
    return std::move(*built);
  }
  [[nodiscard]] std::unique_ptr<SerialGloveDriver> driver() { return driver(device_spec()); }

  [[nodiscard]] DeviceRuntimeContext runtime() const {
    return DeviceRuntimeContext{.topic_buffer = buffer, .diagnostics = hub, .debug_trace = nullptr};
  }

  // The key function picks the topic and T its value type; the two must belong together, as
  // device_status_topic_key and DeviceStatus do below.
  template <class T>
  [[nodiscard]] std::shared_ptr<TopicSlot<T>> slot(std::string (*key)(const SourceId&),
                                                   const std::string& source = "glove.g1.right") const {
    const SourceId id = SourceId::create(source).value();
    return buffer->slot<T>(Topic::source(id, key)).value();
  }
  [[nodiscard]] std::shared_ptr<TopicSlot<DeviceStatus>> status_slot() const {
    return slot<DeviceStatus>(device_status_topic_key);
  }

  [[nodiscard]] std::vector<DiagnosticEvent> events(std::string_view code) const {
    std::vector<DiagnosticEvent> out;
    // Looks only at what the hub still retains and copies the matches, so the result does not
    // change when later events arrive.
    for (const auto& sample : hub->retained_events()) {
      if (sample->value->code == code) out.push_back(*sample->value);
    }
    return out;
  }

  // Declared first because the constructor reads its port path for the factory; being first, it is
  // also destroyed last.
  GloveSimulator sim;
  std::shared_ptr<SerialFactoryLock> factory_lock;
  std::shared_ptr<TopicBuffer> buffer = TopicBuffer::create(256).value();
  // Must stay below buffer: members are initialised in declaration order and the hub is created
  // from it.
  std::shared_ptr<DiagnosticsHub> hub = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer));
};

}  // namespace movra::testing
