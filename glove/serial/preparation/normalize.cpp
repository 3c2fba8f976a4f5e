// Normalization of one serial glove declaration.

#include "glove/serial/preparation/normalize.hpp"

#include <utility>

#include "glove/serial/connection.hpp"
#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/preparation/direct.hpp"
#include "glove/serial/preparation/receiver.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Stage = ConfigResolutionStage;

// The declared connection with its port set and the other ways of finding
// one removed; every other key stays.
json::Object rewritten_connection(const json::Value& declared, const std::string& port) {
  // serial_connection_of has already matched a "kind" member by the time this runs, so another
  // type here is a broken internal assumption and throws instead of becoming a configuration
  // error.
  if (!declared.is_object()) throw InvariantFailure(std::string(kDeclarationConnectionNotObject));
  json::Object connection = declared.get<json::Object>();
  // For example, {"kind": "serial", "auto_discover": true} with port "/dev/ttyACM0" becomes
  // {"kind": "serial", "port": "/dev/ttyACM0"}. Removing both selectors leaves the port as the one
  // way to find the device, and a port already declared is replaced.
  connection.erase("auto_discover");
  connection.erase("serial_number");
  connection.insert_or_assign("port", port);
  return connection;
}

// Lifts a plain result into the outcome type. It yields a device or an error, never the empty
// outcome that callers read as "omit this declaration".
GlovePreparationOutcome prepared(std::expected<PreparedGloveDevice, ConfigResolutionError> device) {
  if (!device) return std::unexpected(std::move(device.error()));
  return std::optional<PreparedGloveDevice>(std::move(*device));
}

}  // namespace

const json::Value* serial_connection_of(const json::Value& device) {
  const json::Value* type = json::find_member(device, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "glove") return nullptr;
  const json::Value* connection = json::find_member(device, "connection");
  if (connection == nullptr) return nullptr;
  const json::Value* kind = json::find_member(*connection, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "serial")
    return nullptr;
  return connection;
}

bool is_receiver_description(const std::optional<PortIdentity>& port) {
  // A port that was not identified, or has no description, is not a receiver, so it goes on to the
  // direct preparation.
  return port && port->description && *port->description == kReceiverDescription;
}

GlovePreparationOutcome normalize_serial_glove_declaration(const GloveDeclaration& declaration,
                                                           const PlannedGloveConnection* plan,
                                                           PreparationContext& context) {
  const json::Value* declared = serial_connection_of(*declaration.device);
  if (declared == nullptr) throw InvariantFailure(std::string(kDeclarationWithoutConnection));
  auto connection_spec = ConnectionSpec::from_value(*declared);
  if (!connection_spec) return refuse_resolution(connection_spec.error().message(), Stage::ConfigValidation);
  auto options = parse_serial_connection_options(*connection_spec);
  if (!options) return refuse_resolution(options.error().message(), Stage::ConfigValidation);

  // All changes go into this copy. The declaration points into the live configuration, which must
  // stay as it was in case a later declaration is refused.
  json::Value normalized = *declaration.device;
  if (!normalized.is_object())
    return refuse_resolution(std::string(kNormalizedDeviceNotObject), Stage::ConfigValidation);
  std::optional<std::string> name;
  if (const json::Value* n = json::find_member(normalized, "name"); n != nullptr && n->is_string()) {
    name = n->get<std::string>();
  }
  // The side may not be known until the glove or its receiver has answered, so a source without
  // one stands in. The prepared device later brings the final source_id.
  auto unsided = GloveSource::unsided(std::move(name));
  if (!unsided) return refuse_resolution(unsided.error().message(), Stage::ConfigValidation);
  normalized["source"] = unsided->id().text();
  normalized["settings"] = json::Object{};

  std::optional<json::Object> rewritten;
  // With a plan the port is already chosen, so the connection is rewritten before anything is
  // asked. A plan with neither a receiver nor device_info continues below and probes that port.
  if (plan != nullptr) {
    rewritten = rewritten_connection(*declared, plan->port);
    normalized["connection"] = *rewritten;
    // A plan that already knows the glove settles it without asking the port.
    if (plan->receiver) return prepared(resolve_receiver_peer_identity(declaration, *plan, rewritten));
    if (plan->device_info) {
      return prepared(
          check_reported_identity(declaration, plan, options->serial_number, rewritten, *plan->device_info));
    }
  }

  // This first spec serves only to identify the port. It is built again below because the
  // connection may change in between.
  auto device_spec = DeviceSpec::from_value(normalized);
  if (!device_spec) return refuse_resolution(device_spec.error().message(), Stage::ConfigValidation);
  std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identified;
  {
    // The lock covers just the identification. It is released before the preparations below, which
    // reach the same factory through the context.
    auto factory = context.serial_factory->lock(kSerialFactoryLockPoisoned);
    identified = (*factory)->identify_port_with(*device_spec);
  }
  if (!identified) return refuse_resolution(identified.error().message(), Stage::Discovery);

  // The plan's port takes precedence. Without a plan the identified port is written in, which is
  // how a lone automatic declaration or one given by serial number gets its port.
  if (!rewritten && *identified) rewritten = rewritten_connection(*declared, (*identified)->port);
  // If nothing was rewritten, the declaration must name its port itself: {"port": "/dev/ttyACM0"}
  // passes unchanged, while an automatic choice that found nothing is refused at stage Discovery.
  if (rewritten) {
    normalized["connection"] = *rewritten;
  } else if (!options->port) {
    return refuse_resolution(std::string(kNoExplicitPort), Stage::Discovery);
  }
  auto resolved = DeviceSpec::from_value(normalized);
  if (!resolved) return refuse_resolution(resolved.error().message(), Stage::ConfigValidation);

  if (is_receiver_description(*identified)) {
    return select_receiver_peer(context, declaration, std::move(rewritten), (*identified)->port, *resolved);
  }
  std::optional<std::string> description;
  // An unidentified port leaves the description empty, and that alone rules out the configured
  // identity fallback in the direct preparation.
  if (*identified) description = (*identified)->description;
  return prepare_direct_glove(context, DirectGloveRequest{.device = std::move(*resolved),
                                                          .declaration = declaration,
                                                          .options = *options,
                                                          .plan = plan,
                                                          .port_description = std::move(description),
                                                          .connection = std::move(rewritten)});
}

}  // namespace movra
