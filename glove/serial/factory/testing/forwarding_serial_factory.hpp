#pragma once
// The base of the serial factory doubles that keep the system factory's
// rules: every call goes to a SystemSerialFactory over the given lister, so a
// double overrides only the calls it counts or changes and calls the base
// for the rest.

#include <memory>

#include "glove/serial/factory/factory.hpp"

namespace movra::testing {

class ForwardingSerialFactory : public SerialFactory {
 public:
  explicit ForwardingSerialFactory(std::shared_ptr<const SerialPortLister> lister,
                                   GloveDiscoveryRun discovery = nullptr);

  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec& device) override;
  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder* debug_trace) override;
  std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError> list_candidates() override;
  std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(
      const DeviceSpec& device) override;
  std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identify_port_with(
      const DeviceSpec& device) override;

 private:
  SystemSerialFactory system_;
};

}  // namespace movra::testing
