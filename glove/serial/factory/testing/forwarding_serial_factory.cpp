// Each call of the forwarding base, handed to the system factory as it is.
#include "glove/serial/factory/testing/forwarding_serial_factory.hpp"

#include <utility>

namespace movra::testing {

// Hands calls unchanged to one SystemSerialFactory built over the given lister and discovery run.
// That factory is a separate object, so whatever it calls on itself never reaches an override in a
// derived double.
ForwardingSerialFactory::ForwardingSerialFactory(std::shared_ptr<const SerialPortLister> lister,
                                                 GloveDiscoveryRun discovery)
    : system_(std::move(lister), std::move(discovery)) {}

std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> ForwardingSerialFactory::create_endpoint(
    const DeviceSpec& device) {
  return system_.create_endpoint(device);
}

std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError>
ForwardingSerialFactory::discover(const DebugTraceRecorder* debug_trace) {
  return system_.discover(debug_trace);
}

std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError>
ForwardingSerialFactory::list_candidates() {
  return system_.list_candidates();
}

std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> ForwardingSerialFactory::identify_port(
    const DeviceSpec& device) {
  return system_.identify_port(device);
}

// Forwarded rather than inherited: the base class default goes through identify_port and gives
// nothing for a port without a recognised device, while the system factory still names that port.
std::expected<std::optional<PortIdentity>, DeviceRuntimeError> ForwardingSerialFactory::identify_port_with(
    const DeviceSpec& device) {
  return system_.identify_port_with(device);
}

}  // namespace movra::testing
