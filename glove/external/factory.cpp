#include "glove/external/factory.hpp"

#include <utility>

#include "core/registry/kinds.hpp"
#include "core/registry/provider_id.hpp"
#include "core/text/debug_quote.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

std::unexpected<DriverFactoryError> device_failure(const DeviceSpec& device, std::string message) {
  return std::unexpected(DriverFactoryError(DeviceRuntimeError(std::move(message)), device.source.text()));
}

ProviderId external_provider() {
  auto provider = ProviderId::create("glove.external");
  if (!provider) throw InvariantFailure("provider is valid");
  return std::move(*provider);
}

std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> build_external(const DeviceSpec& device) {
  auto driver = parse_external_device(device);
  if (!driver) return device_failure(device, std::move(driver.error()));
  DeviceCapabilities output = DeviceCapabilities::create(device);
  auto capability = std::make_shared<ExternalFrameInputCapability>(ExternalGloveInput((*driver)->state()));
  if (auto done = output.capabilities.register_<ExternalFrameInputCapabilityKind>(
          external_provider(), "default", std::move(capability));
      !done) {
    return std::unexpected(DriverFactoryError(std::move(done.error()), device.source.text()));
  }
  auto id = SourceId::create("source." + device.source.text());
  if (!id) return device_failure(device, id.error().message());
  std::vector<DeviceCapabilities> outputs;
  outputs.push_back(std::move(output));
  auto built = PhysicalDevice::create(id->text(), std::move(*driver), std::move(outputs));
  if (!built) return device_failure(device, std::move(built.error()));
  return std::make_shared<PhysicalDevice>(std::move(*built));
}

}  // namespace

std::expected<ExternalConnection, std::string> ExternalConnection::parse(const ConnectionSpec& connection) {
  if (connection.kind.text() != "external") {
    return std::unexpected("glove external driver does not support connection type " +
                           bounded_escaped(connection.kind.text()));
  }
  if (!connection.options.empty())
    return std::unexpected(std::string("external connection does not accept options"));
  return ExternalConnection{};
}

std::expected<std::unique_ptr<ExternalGloveDriver>, std::string> parse_external_device(
    const DeviceSpec& device) {
  if (auto connection = ExternalConnection::parse(device.connection); !connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto settings = GloveSettings::parse(device.settings);
  if (!settings) return std::unexpected(settings.error().message());
  auto source = GloveSource::parse(device.source);
  if (!source) return std::unexpected(source.error().message());
  const std::optional<GloveSide> configured = settings->side;
  const std::optional<GloveSide> named = source->side();
  if (!configured && !named)
    return std::unexpected(std::string("external glove config requires side: left or right"));
  if (configured != named) {
    return std::unexpected(std::string("glove source must be glove.<name>.<side> and match settings.side"));
  }
  return std::make_unique<ExternalGloveDriver>(device, make_external_input_state(device.source, *configured));
}

std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> external_driver_factory(
    std::span<const DeviceSpec> devices) {
  std::vector<std::shared_ptr<PhysicalDevice>> built;
  for (const DeviceSpec& device : devices) {
    auto external = build_external(device);
    if (!external) return std::unexpected(std::move(external.error()));
    built.push_back(std::move(*external));
  }
  return built;
}

}  // namespace movra
