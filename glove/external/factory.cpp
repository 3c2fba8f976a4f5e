/*
 * Builds an external glove's driver from its device entry by checking connection, settings, source
 * and side in that order; the first failure ends the reading, so an entry with several faults
 * reports one message.
 */
#include "glove/external/factory.hpp"

#include <utility>

#include "core/text/debug_quote.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "glove/source/source.hpp"

namespace movra {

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
  // At least one side is given by now, so this also catches a single missing one: settings "left"
  // with a source that names no side compares left to nullopt and is refused. Past this check
  // configured holds a value, which the dereference below relies on.
  if (configured != named) {
    return std::unexpected(std::string("glove source must be glove.<name>.<side> and match settings.side"));
  }
  return std::make_unique<ExternalGloveDriver>(device, make_external_input_state(device.source, *configured));
}

}  // namespace movra
