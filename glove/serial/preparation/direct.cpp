// The identity work of the direct glove preparation.

#include "glove/serial/preparation/direct.hpp"

#include <utility>

#include "core/observability/debug/samples.hpp"
#include "core/text/debug_quote.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "glove/serial/discovery/ports.hpp"
#include "glove/source/source.hpp"

namespace movra {
namespace {

using Stage = ConfigResolutionStage;

// The result is an owned string, so the messages below can join it with + on either side and the
// JSON fields can keep it.
std::string side_text(GloveSide side) { return std::string(to_text(side)); }

bool fallback_code(const std::optional<std::string>& code) {
  // A rejection without a code is no match, and the comparison is exact: "UNKNOWN_COMMAND" passes,
  // "unknown_command" does not.
  return code && (*code == "UNSUPPORTED_COMMAND" || *code == "UNKNOWN_COMMAND" || *code == "NOT_IMPLEMENTED");
}

// Whether the configured identity may stand in for the glove's own answer.
bool configured_identity_applies(const DirectGloveRequest& request, const DeviceRuntimeError& failure) {
  // These first checks are also the precondition of configured_identity, which dereferences the
  // declared side and the port without testing them again.
  if (!request.declaration.side) return false;
  // Only a plainly named port qualifies. With a serial number or auto_discover in the connection
  // the probe's failure is returned instead, because an unanswered "id" leaves nothing to compare
  // the wanted glove with.
  if (!request.options.port || request.options.serial_number || request.options.auto_discover) return false;
  // The port must carry one of the two known glove descriptions. An undescribed port fails here
  // too, so a silent unknown device is not taken for the configured glove.
  if (!request.port_description || (*request.port_description != kGloveLiteDescription &&
                                    *request.port_description != kGloveMaxDescription)) {
    return false;
  }
  // The failure may wrap its cause, so the control error is searched for in the chain. A failure
  // without one, such as a plain link error, gives no fallback.
  const auto* control = find_cause<GloveControlError>(failure);
  if (control == nullptr) return false;
  // Both the command and the code must fit: an "id" rejected with "NOT_IMPLEMENTED" allows the
  // fallback, while "id" rejected with another code, or another command rejected with the same
  // one, does not.
  if (const auto* rejected = control->get_if<GloveControlError::DeviceRejected>()) {
    return rejected->command == GloveCommand::Id && fallback_code(rejected->code);
  }
  // Silence counts like an unsupported command, but only when the "id" command itself timed out.
  if (const auto* timeout = control->get_if<GloveControlError::CommandTimeout>()) {
    return timeout->command == GloveCommand::Id;
  }
  // A malformed or unexpected response ends here: the glove did answer, and the configured
  // identity must not cover up a bad answer.
  return false;
}

// The stage depends on whether the device replied. A malformed, unexpected or rejecting reply is
// an identity_validation failure; a timeout or a failure without a control error stays at the
// probe stage. An "id" timeout that misses the fallback is thus reported as IdentityProbe.
Stage identity_failure_stage(const DeviceRuntimeError& failure) {
  const auto* control = find_cause<GloveControlError>(failure);
  if (control != nullptr && (control->get_if<GloveControlError::MalformedResponse>() ||
                             control->get_if<GloveControlError::UnexpectedResponse>() ||
                             control->get_if<GloveControlError::DeviceRejected>())) {
    return Stage::IdentityValidation;
  }
  return Stage::IdentityProbe;
}

// The identity failure's text. Where nothing answers "id", the port may
// hold a receiver that nothing described as one, which a direct glove's
// probe can never reach: after the command's own words, the text names the
// port, what it was taken for, and how a receiver's port is told apart.
std::string identity_failure_text(const DirectGloveRequest& request, const DeviceRuntimeError& failure) {
  std::string text = failure.message();
  const auto* control = find_cause<GloveControlError>(failure);
  const auto* timeout = control != nullptr ? control->get_if<GloveControlError::CommandTimeout>() : nullptr;
  // Any failure other than an "id" timeout keeps its own text, since only silence suggests that a
  // receiver may sit on the port.
  if (timeout == nullptr || timeout->command != GloveCommand::Id) return text;
  // The port comes from the normalized device and not from request.options. For an automatic
  // declaration the options hold what was declared, possibly no port, while the device's
  // connection already names the chosen one.
  auto options = parse_serial_connection_options(request.device.connection);
  const std::optional<std::string> port = options ? options->port : std::nullopt;
  if (!port) return text;
  return text + " (" + bounded_escaped(*port) + " was taken for the port of a directly attached glove; a " +
         "receiver's port needs the description \"" + std::string(kReceiverDescription) +
         "\", from its USB product text or " + std::string(kPortDescriptionsVariable) + ")";
}

// Builds the prepared glove from the declaration alone. Call it only after
// configured_identity_applies returned true, because the side and the port are dereferenced
// unchecked.
GlovePreparationOutcome configured_identity(PreparationContext& context, DirectGloveRequest& request) {
  std::optional<std::string> name;
  // A missing name, or one that is not a string, leaves `name` empty, and GloveSource then gets
  // only the side to work with.
  if (const json::Value* n = json::find_member(*request.declaration.device, "name");
      n != nullptr && n->is_string()) {
    name = n->get<std::string>();
  }
  const GloveSide side = *request.declaration.side;
  auto source = GloveSource::create(std::move(name), side);
  if (!source) return std::unexpected(resolution_error(source.error().message(), Stage::ConfigValidation));
  // The warning follows the source check, so a declaration whose name is refused yields an error
  // and no warning about an identity that was never used.
  report_unverified_identity(context.diagnostics, source->id().text(), side, *request.options.port);
  // canonical_sn and device_info stay unset on purpose of the later steps: settings_of then writes
  // no serial number, reserve claims no identity, and emit_glove_identity_resolved reports the
  // glove as unverified.
  PreparedGloveDevice prepared;
  prepared.source_id = source->id().text();
  prepared.connection = std::move(request.connection);
  prepared.index = request.declaration.index;
  prepared.side = side;
  return std::optional<PreparedGloveDevice>(std::move(prepared));
}

}  // namespace

// Runs connect, query, disconnect and only then judges the answer. The request is taken by value
// because its connection is moved into whichever result is built.
GlovePreparationOutcome prepare_direct_glove(PreparationContext& context, DirectGloveRequest request) {
  auto driver = SerialGloveDriver::create(request.device, context.serial_factory);
  if (!driver) return std::unexpected(resolution_error(driver.error().message(), Stage::ConfigValidation));
  (*driver)->with_debug_trace(std::make_shared<DebugTraceRecorder>(context.debug_trace));
  if (auto connected = (*driver)->connect_port(/*strict=*/true); !connected) {
    return std::unexpected(resolution_error(connected.error().message(), Stage::PortOpen));
  }
  // The result is only stored here. Returning early on an error would skip the disconnect below
  // and leave the port held.
  auto identity = (*driver)->query_identity();
  // The port must be free again for the system's own driver, whatever the
  // glove answered.
  if (auto disconnected = (*driver)->disconnect_link(); !disconnected) {
    // A failed disconnect outranks the identity answer: even a correctly identified glove is
    // refused, since its port may not be free for the real driver.
    return std::unexpected(resolution_error(disconnected.error().message(), Stage::IdentityProbe));
  }
  if (identity) {
    // The connection is moved only on this branch, which returns either way, so the fallback
    // further down still finds it whole.
    auto checked = check_reported_identity(request.declaration, request.plan, request.options.serial_number,
                                           std::move(request.connection), std::move(*identity));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<PreparedGloveDevice>(std::move(*checked));
  }
  if (configured_identity_applies(request, identity.error())) return configured_identity(context, request);
  // Text and stage come from the same error but are worked out separately: an "id" timeout gets
  // the receiver hint and the IdentityProbe stage, a rejection keeps its own words and gets
  // IdentityValidation.
  return std::unexpected(resolution_error(identity_failure_text(request, identity.error()),
                                          identity_failure_stage(identity.error())));
}

// Checks run from the device's own text outward: a valid source, then the declared side, the
// configured serial number and the plan. The first mismatch decides the message, so a glove wrong
// in both hand and serial number is refused for its hand.
std::expected<PreparedGloveDevice, ConfigResolutionError> check_reported_identity(
    const GloveDeclaration& declaration, const PlannedGloveConnection* plan,
    const std::optional<std::string>& configured_sn, std::optional<json::Object> connection,
    GloveDeviceInfo reported) {
  auto refuse = [](std::string message) {
    return std::unexpected(resolution_error(std::move(message), Stage::IdentityValidation));
  };
  // The device's own text: refused before it reaches any message unquoted.
  auto source = GloveSource::create(reported.canonical_sn, reported.hand);
  if (!source) {
    return refuse("invalid canonical glove identity " + bounded_quoted(reported.canonical_sn) + ": " +
                  source.error().message());
  }
  // Without a declared side either hand is accepted, and the reported one becomes the prepared
  // side.
  if (declaration.side && *declaration.side != reported.hand) {
    return refuse("configured " + side_text(*declaration.side) + "-hand glove does not match reported " +
                  side_text(reported.hand) + "-hand DeviceInfo");
  }
  // The comparison is exact, so a configured number that differs only in letter case is refused.
  if (configured_sn && *configured_sn != reported.canonical_sn) {
    return refuse("configured serial number " + bounded_escaped(*configured_sn) +
                  " does not match reported canonical serial number " +
                  bounded_escaped(reported.canonical_sn));
  }
  // Serial number and hand must both still match the plan, because another glove may have been
  // attached to the port since discovery. A plan for "A1" right that now meets "A1" left is
  // refused as changed.
  if (plan != nullptr && (plan->serial_number != reported.canonical_sn || plan->hand != reported.hand)) {
    return refuse("discovered glove identity changed on " + bounded_escaped(plan->port) + " from " +
                  bounded_escaped(plan->serial_number) + " " + side_text(plan->hand) + " to " +
                  bounded_escaped(reported.canonical_sn) + " " + side_text(reported.hand));
  }
  // The serial number and hand are copied out before `reported` is moved into device_info; moving
  // it first would leave them to be read from a moved-from object.
  PreparedGloveDevice prepared;
  prepared.source_id = source->id().text();
  prepared.canonical_sn = reported.canonical_sn;
  prepared.side = reported.hand;
  prepared.device_info = std::move(reported);
  prepared.connection = std::move(connection);
  prepared.index = declaration.index;
  return prepared;
}

// Settles the identity from the plan alone and opens no port, as the planner already knows the
// peer's serial number and hand.
std::expected<PreparedGloveDevice, ConfigResolutionError> resolve_receiver_peer_identity(
    const GloveDeclaration& declaration, const PlannedGloveConnection& plan,
    std::optional<json::Object> connection) {
  if (declaration.side && *declaration.side != plan.hand) {
    return std::unexpected(resolution_error("configured " + side_text(*declaration.side) +
                                                "-hand glove does not match Receiver " +
                                                side_text(plan.hand) + "-hand peer",
                                            Stage::IdentityValidation));
  }
  auto source = GloveSource::create(plan.serial_number, plan.hand);
  // The same text as in check_reported_identity, but at stage ConfigValidation, so the stage tells
  // the two paths apart.
  if (!source) {
    return std::unexpected(resolution_error("invalid canonical glove identity " +
                                                bounded_quoted(plan.serial_number) + ": " +
                                                source.error().message(),
                                            Stage::ConfigValidation));
  }
  // device_info stays unset because the plan's peer data is all that is used here, and settings_of
  // therefore writes no model or firmware version for such a glove.
  PreparedGloveDevice prepared;
  prepared.source_id = source->id().text();
  prepared.canonical_sn = plan.serial_number;
  if (plan.receiver) {
    prepared.receiver =
        ReceiverPeerBinding{plan.receiver->receiver_sn, plan.receiver->route_name, plan.receiver->stream_id};
  }
  prepared.connection = std::move(connection);
  prepared.index = declaration.index;
  prepared.side = plan.hand;
  return prepared;
}

void report_unverified_identity(DiagnosticsHub& diagnostics, const std::string& source_id, GloveSide side,
                                const std::string& port) {
  // The port is escaped in the field as well as in the message, so control characters in a
  // configured path reach neither unescaped.
  json::Object fields;
  fields.emplace("identity_verified", false);
  fields.emplace("port", bounded_escaped(port));
  fields.emplace("side", side_text(side));
  diagnostics.emit(DiagnosticEvent::create(DiagnosticLevel::Warning, kGloveIdentityUnverifiedCode,
                                           "glove identity on " + bounded_escaped(port) +
                                               " was not verified; using configured " + side_text(side) +
                                               "-hand identity " + source_id,
                                           std::nullopt, std::string(source_id), std::move(fields)));
}

void emit_glove_identity_resolved(std::span<const DeviceSpec> devices,
                                  const DebugTraceRecorder& debug_trace) {
  for (const DeviceSpec& device : devices) {
    // Works on the finished device specs. Disabled devices, other types, and gloves whose
    // connection or settings do not parse or lack a port or side are passed over without an error.
    if (!device.enabled || device.type.text() != "glove") continue;
    auto options = parse_serial_connection_options(device.connection);
    if (!options || !options->port) continue;
    auto settings = GloveSettings::parse(device.settings);
    if (!settings || !settings->side) continue;

    json::Object event;
    event.emplace("source", device.source.text());
    event.emplace("port", *options->port);
    event.emplace("side", side_text(*settings->side));
    // The presence of a canonical serial number is the whole test for "verified". The configured
    // fallback leaves it out, and that absence is how its lack of proof reaches this record.
    if (!settings->canonical_sn) {
      event.emplace("reason", "identity_unverified");
      event.emplace("identity_verified", false);
    } else {
      event.emplace("canonical_sn", *settings->canonical_sn);
      // The device details are separate from the serial number. A glove with a number but no
      // details is still recorded as verified, just without model, firmware version and hand
      // source.
      if (settings->identity) {
        event.emplace("model", settings->identity->model);
        event.emplace("firmware_version", settings->identity->firmware_version);
        event.emplace("hand_source", settings->identity->hand_source);
      }
      event.emplace("identity_verified", true);
    }
    // The event is already in its final form, so both projections hand it on unchanged.
    auto project = [](const json::Value& value) -> DebugProjectionResult { return value; };
    emit_debug_sample(debug_trace,
                      DebugProbe<json::Value>::create("system", "glove_identity_resolved", /*lossy=*/false,
                                                      {}, DebugProjection<json::Value>(project),
                                                      DebugProjection<json::Value>(project)),
                      json::Value(std::move(event)));
  }
}

}  // namespace movra
