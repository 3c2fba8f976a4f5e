// The glove device preparation run and its write-back.

#include "glove/serial/preparation/prepare.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/text/debug_quote.hpp"
#include "glove/discovery/planner.hpp"
#include "glove/serial/preparation/normalize.hpp"
#include "glove/serial/preparation/receiver.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Stage = ConfigResolutionStage;

// prepare_glove_devices has checked the array before any work began, so a missing one here is an
// internal failure and throws.
json::Array& devices_of(json::Value& config) {
  if (config.is_object()) {
    auto& members = config.get_ref<json::Object&>();
    const auto devices = members.find("devices");
    if (devices != members.end() && devices->second.is_array())
      return devices->second.get_ref<json::Array&>();
  }
  throw InvariantFailure(std::string(kDevicesShouldRemainArray));
}

json::Value& entry_at(json::Array& devices, std::size_t index) {
  // The index was taken from this same array by collect_glove_declarations. It stays valid because
  // write-back changes entries in place and neither adds nor removes any.
  if (index >= devices.size() || !devices[index].is_object()) {
    throw InvariantFailure(std::string(kNormalizedDeviceNotObject));
  }
  return devices[index];
}

// Builds the settings from scratch, with absent parts left out instead of written as null. A glove
// taken on its configured identity gets just the side, one that answered also its serial number
// and device details, one behind a receiver the nested receiver object.
json::Object settings_of(const PreparedGloveDevice& device) {
  json::Object settings;
  settings.emplace("side", std::string(to_text(device.side)));
  if (device.canonical_sn) settings.emplace("canonical_sn", *device.canonical_sn);
  if (device.device_info) {
    settings.emplace("device_type", device.device_info->device_type);
    settings.emplace("model", device.device_info->model);
    settings.emplace("firmware_version", device.device_info->firmware_version);
    settings.emplace("hand_source", device.device_info->hand_source);
  }
  if (device.receiver) {
    json::Object receiver;
    receiver.emplace("receiver_sn", device.receiver->receiver_sn);
    receiver.emplace("route_name", device.receiver->route_name);
    receiver.emplace("stream_id", static_cast<std::uint64_t>(device.receiver->stream_id));
    // The id is derived from the receiver's serial number, so gloves behind the same receiver
    // share it: number "AB12" gives "receiver.AB12" for each of them.
    receiver.emplace("physical_id", "receiver." + device.receiver->receiver_sn);
    settings.emplace("receiver", std::move(receiver));
  }
  return settings;
}

// A directly attached glove's identity, with the configured entry that
// claimed it and its port, as a refusal names them.
struct IdentityClaim {
  std::string entry;
  std::string port;
};

// Filled while the explicit declarations are handled, then given to the planner so that automatic
// ones respect what is already taken. receiver_ports is the part of `ports` that further gloves
// may still share.
struct Reservations {
  std::set<std::string> ports;
  std::set<std::string> receiver_ports;
  std::set<std::string> identities;
  // The entry and port that claimed each identity first.
  std::map<std::string, IdentityClaim> claims;
};

// "{label} on {port}": the configured entry by its name (or side) and the
// port it reached the glove on.
IdentityClaim identity_claim(const PreparedGloveDevice& device, const json::Value& declared_device,
                             const std::string* port) {
  std::optional<std::string> name;
  if (const json::Value* given = json::find_member(declared_device, "name");
      given != nullptr && given->is_string())
    name = given->get<std::string>();
  return IdentityClaim{
      glove_device_label(name, to_text(device.side)),
      port != nullptr ? bounded_escaped(*port) : std::string("an automatically chosen port")};
}

// Claims the device's port and identity; a directly attached glove may share
// neither with anything claimed before it.
std::expected<void, ConfigResolutionError> reserve(Reservations& reserved, const PreparedGloveDevice& device,
                                                   const json::Value& declared_device) {
  const json::Value* connection = nullptr;
  // Declared outside the branch because `connection`, and later port_name, point into it. In a
  // narrower scope both would dangle by the time the identity claim is built.
  json::Value replacement;
  // A rewritten connection counts before the declared one, as only it names the port really used
  // when the declaration gave a serial number.
  if (device.connection) {
    replacement = *device.connection;
    connection = &replacement;
  } else if (const json::Value* declared = serial_connection_of(declared_device);
             declared != nullptr && declared->is_object()) {
    connection = declared;
  }
  const bool behind_receiver = device.receiver.has_value();
  const std::string* port_name = nullptr;
  if (connection != nullptr) {
    if (const json::Value* port = json::find_member(*connection, "port");
        port != nullptr && port->is_string()) {
      const auto& name = port->get_ref<const std::string&>();
      port_name = &name;
      // Gloves behind a receiver may share its port, so the test spares them. Two direct
      // declarations on "/dev/ttyACM0" are refused at the second, and so is a direct glove on a
      // port that a receiver's glove claimed first.
      if (reserved.ports.contains(name) && !behind_receiver) {
        return refuse_resolution("serial port " + bounded_escaped(name) +
                                     " is a wired glove and cannot be shared by two declarations",
                                 Stage::ConfigValidation);
      }
      reserved.ports.insert(name);
      if (behind_receiver) reserved.receiver_ports.insert(name);
    }
  }
  // Without a verified serial number there is no identity to claim, so only the port protects such
  // a glove from being declared twice.
  if (device.canonical_sn) {
    // Built before the duplicate test because both outcomes need it: the refusal names it as the
    // second entry, and otherwise it is stored.
    IdentityClaim claim = identity_claim(device, declared_device, port_name);
    if (reserved.identities.contains(*device.canonical_sn) && !behind_receiver) {
      const auto first = reserved.claims.find(*device.canonical_sn);
      std::string identity = bounded_escaped(*device.canonical_sn);
      std::string message = "wired glove identity " + identity + " cannot be bound twice";
      std::vector<std::string> entries{first != reserved.claims.end()
                                           ? first->second.entry + " on " + first->second.port
                                           : std::string("another glove"),
                                       claim.entry + " on " + claim.port};
      std::string full = message + ": " + entries[0] + " and " + entries[1] + " both report it";
      // The error carries two texts: the short message, and in `missing` the full one that names
      // both entries and ports. `message` is moved here, so the full text had to be put together
      // first.
      ConfigResolutionError error = resolution_error(std::move(message), Stage::ConfigValidation);
      error.missing = MissingDetails{.message = std::move(full),
                                     .selector_kind = "serial number",
                                     .selector_value = std::move(identity),
                                     .candidates = std::move(entries)};
      return std::unexpected(std::move(error));
    }
    reserved.identities.insert(*device.canonical_sn);
    // try_emplace keeps the first claim when a glove behind a receiver repeats an identity, so a
    // later refusal still names the entry that came first.
    reserved.claims.try_emplace(*device.canonical_sn, std::move(claim));
  }
  return {};
}

void write_back(json::Value& config, std::vector<PreparedGloveDevice>& prepared,
                const std::vector<std::size_t>& omitted) {
  // Explicit gloves were prepared before automatic ones, so their order is not that of the
  // configuration. Sorting by index applies the entries and their renames in declaration order.
  std::stable_sort(
      prepared.begin(), prepared.end(),
      [](const PreparedGloveDevice& a, const PreparedGloveDevice& b) { return a.index < b.index; });
  std::vector<std::pair<std::optional<std::string>, std::string>> renames;
  if (!prepared.empty()) {
    json::Array& devices = devices_of(config);
    for (const PreparedGloveDevice& device : prepared) {
      json::Value& entry = entry_at(devices, device.index);
      if (device.connection) entry["connection"] = *device.connection;
      // The old source must be read before it is overwritten below, since the targets still refer
      // to the glove by it.
      std::optional<std::string> previous;
      if (const json::Value* source = json::find_member(entry, "source");
          source != nullptr && source->is_string()) {
        previous = source->get<std::string>();
      }
      entry["source"] = device.source_id;
      entry["side"] = std::string(to_text(device.side));
      entry["settings"] = settings_of(device);
      renames.emplace_back(std::move(previous), device.source_id);
    }
  }
  // Targets follow their glove to its new source. If an entry had source "glove" and became
  // "glove.R1.right", each target naming "glove" is changed as well; targets naming other sources
  // are left alone.
  if (config.is_object()) {
    auto& members = config.get_ref<json::Object&>();
    const auto targets = members.find("targets");
    if (targets != members.end() && targets->second.is_array()) {
      for (const auto& [previous, renamed] : renames) {
        // An entry that had no source text cannot have been named by a target, so there is nothing
        // to rename.
        if (!previous) continue;
        for (json::Value& target : targets->second.get_ref<json::Array&>()) {
          const json::Value* source = json::find_member(target, "source");
          if (source != nullptr && source->is_string() &&
              source->get_ref<const std::string&>() == *previous) {
            target["source"] = renamed;
          }
        }
      }
    }
  }
  // Omitted gloves stay in the array with a mark instead of being erased, which keeps the indices
  // stable. collect_glove_declarations skips entries marked this way.
  if (!omitted.empty()) {
    json::Array& devices = devices_of(config);
    for (const std::size_t index : omitted) entry_at(devices, index)["omit"] = true;
  }
}

}  // namespace

std::expected<std::optional<GloveSide>, std::string> read_glove_side(const json::Value& device) {
  const json::Value* side = json::find_member(device, "side");
  // A missing side, or one that is not a string, means "not declared" and is no error. Only a
  // string other than exactly "left" or "right" is refused, "Left" included.
  if (side == nullptr || !side->is_string()) return std::optional<GloveSide>();
  const auto& text = side->get_ref<const std::string&>();
  if (text == "left") return std::optional<GloveSide>(GloveSide::Left);
  if (text == "right") return std::optional<GloveSide>(GloveSide::Right);
  return std::unexpected(std::string(kGloveSideInvalid));
}

std::expected<std::vector<GloveDeclaration>, std::string> collect_glove_declarations(
    const json::Array& devices) {
  std::vector<GloveDeclaration> declarations;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    const json::Value& device = devices[index];
    // Only a boolean true omits the entry; the string "true" does not. Omitted entries are skipped
    // before their side is read, so a bad side in one does no harm.
    if (const json::Value* omit = json::find_member(device, "omit");
        omit != nullptr && omit->is_boolean() && omit->get<bool>()) {
      continue;
    }
    const json::Value* connection = serial_connection_of(device);
    if (connection == nullptr) continue;
    auto side = read_glove_side(device);
    if (!side) return std::unexpected(std::move(side.error()));
    const json::Value* automatic = json::find_member(*connection, "auto_discover");
    // The index counts every entry, skipped ones too: in [camera, omitted glove, glove] the single
    // declaration gets index 2, the place write_back must change. The device pointer refers into
    // the array, so the array must outlive the declarations and not be resized.
    declarations.push_back(GloveDeclaration{
        index, &device, *side, automatic != nullptr && automatic->is_boolean() && automatic->get<bool>()});
  }
  return declarations;
}

// Works in two passes, explicit declarations first and automatic ones second, and changes the
// configuration only at the end. A refusal on the way returns with the configuration as it was.
std::expected<void, ConfigResolutionError> prepare_glove_devices(
    json::Value& config, std::shared_ptr<SerialFactoryLock> serial_factory,
    const DebugTraceRecorder& debug_trace, const DiagnosticsHub& diagnostics) {
  const json::Value* devices = json::find_member(config, "devices");
  if (devices == nullptr || !devices->is_array()) {
    return refuse_resolution(std::string(kDevicesMustBeArray), Stage::ConfigValidation);
  }
  auto declarations = collect_glove_declarations(devices->get_ref<const json::Array&>());
  if (!declarations) return refuse_resolution(std::move(declarations.error()), Stage::ConfigValidation);

  // The factory pointer is moved into the context, so from here on it is reached only through
  // context.serial_factory.
  PreparationContext context{std::move(serial_factory), debug_trace, diagnostics, {}};
  std::vector<PreparedGloveDevice> prepared;
  std::vector<std::size_t> omitted;
  Reservations reserved;

  // The explicit gloves go first so that their ports and identities are reserved before the
  // planner hands out the remaining ones.
  for (const GloveDeclaration& declaration : *declarations) {
    if (declaration.auto_discover) continue;
    auto outcome = normalize_serial_glove_declaration(declaration, nullptr, context);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // An empty outcome is no error here: the glove is marked as omitted and reserves nothing.
    if (!*outcome) {
      omitted.push_back(declaration.index);
      continue;
    }
    // The claim must come before the move below, which empties the outcome.
    if (auto claimed = reserve(reserved, **outcome, *declaration.device); !claimed) {
      return std::unexpected(std::move(claimed.error()));
    }
    prepared.push_back(std::move(**outcome));
  }

  std::vector<const GloveDeclaration*> automatic;
  for (const GloveDeclaration& declaration : *declarations) {
    if (declaration.auto_discover) automatic.push_back(&declaration);
  }
  if (!automatic.empty()) {
    // The result has three cases: an error, no list because the factory offers no discovery, or a
    // list, which may be empty and still goes to the planner.
    std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discovered;
    {
      auto factory = context.serial_factory->lock(kSerialFactoryLockPoisoned);
      discovered = (*factory)->discover(&debug_trace);
    }
    if (!discovered) return refuse_resolution(discovered.error().message(), Stage::Discovery);
    if (!*discovered) {
      // Without a list nothing could keep two automatic declarations from settling on the same
      // glove, so only a single one is allowed.
      if (automatic.size() > 1)
        return refuse_resolution(std::string(kMultipleAutomaticWithoutDiscovery), Stage::Discovery);
      // The factory resolves a lone automatic choice by itself.
      auto outcome = normalize_serial_glove_declaration(*automatic.front(), nullptr, context);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (!*outcome) {
        omitted.push_back(automatic.front()->index);
      } else {
        prepared.push_back(std::move(**outcome));
      }
    } else {
      std::vector<AutomaticGloveDeclaration> pairs;
      // The declaration's index travels with its side, because the planner's answers refer to
      // declarations by that index and not by their place in this list.
      for (const GloveDeclaration* declaration : automatic)
        pairs.push_back({declaration->index, declaration->side});
      // All automatic declarations are planned together against one discovery result, with the
      // reservations of the explicit gloves taken into account.
      auto plan = plan_automatic_declarations(
          pairs, **discovered,
          GloveReservations{reserved.ports, reserved.receiver_ports, reserved.identities});
      if (!plan) return refuse_resolution(std::move(plan.error()), Stage::Discovery);
      // A declaration the planner found offline is omitted with a report, and the run goes on with
      // the others.
      for (const std::size_t index : plan->offline) {
        omitted.push_back(index);
        report_receiver_peer_offline(context);
      }
      for (const PlannedGloveConnection& planned : plan->planned) {
        const auto found = std::find_if(automatic.begin(), automatic.end(), [&](const GloveDeclaration* d) {
          return d->index == planned.declaration_index;
        });
        // The planner was given only these indices, so an unknown one is an internal failure and
        // throws.
        if (found == automatic.end()) throw InvariantFailure(std::string(kPlanWithoutDeclaration));
        auto outcome = normalize_serial_glove_declaration(**found, &planned, context);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // Unlike for an explicit glove, an empty outcome is refused here: the plan had just bound
        // this peer, so its disappearance is an error and not a glove that was offline from the
        // start.
        if (!*outcome)
          return refuse_resolution(std::string(kPlannedPeerBecameUnavailable), Stage::ReceiverProbe);
        prepared.push_back(std::move(**outcome));
      }
    }
  }

  // Reached only when every declaration was settled. The declarations point into `config`, so it
  // must not change earlier.
  write_back(config, prepared, omitted);
  return {};
}

}  // namespace movra
