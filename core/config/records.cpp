// Reading and writing of the configuration records.
#include "core/config/records.hpp"

#include <array>
#include <string_view>

#include "core/ids/target_check.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra {

using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::ReadError;
using json::RecordShape;
using json::UnknownMembers;
using json::Value;

namespace {

// A JSON null gives an empty optional; a value that is neither null nor a string is a read error.
Read<std::optional<std::string>> read_optional_string(const Node& n) {
  return json::read_optional(n, json::read_string);
}

// Keeps the member in the output as null when there is no text. Target uses this, while DeviceSpec
// leaves its absent name and side out.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// In these tables the flag marks a required field. The position of an entry is the index handed to
// the field callback, its place in the array form, and its turn when missing fields are looked
// for.
constexpr FieldRule kConnectionFields[] = {{"kind", true}};
// Keep hands members outside the table to the second callback of read_record. The `false` refuses
// the array form, which has no place for the free options.
constexpr RecordShape kConnectionShape{"struct ConnectionSpec", kConnectionFields, UnknownMembers::Keep,
                                       false, ""};

// The order is part of the input format: a device array is type, name, side, source, connection,
// settings, enabled. Moving an entry changes the meaning of arrays and needs the same move in the
// switch of DeviceSpec::from_value.
constexpr FieldRule kDeviceFields[] = {{"type", true},    {"name", false},      {"side", false},
                                       {"source", true},  {"connection", true}, {"settings", false},
                                       {"enabled", false}};
// Skip drops unknown members silently, so they are not written back. The text at the end completes
// the error for an array that ends before a required field.
constexpr RecordShape kDeviceShape{"struct DeviceSpec", kDeviceFields, UnknownMembers::Skip, true,
                                   "struct DeviceSpec with 7 elements"};

// Only the type is required here; normalization later insists on a source as well. The indexes
// must match the switch in Target::from_value.
constexpr FieldRule kTargetFields[] = {
    {"type", true},       {"name", false}, {"side", false}, {"source", false}, {"_source_constraints", false},
    {"algorithms", false}};
// Refuse turns an unknown member into a read error, so a misspelt target field is reported instead
// of being ignored as in a device.
constexpr RecordShape kTargetShape{"struct Target", kTargetFields, UnknownMembers::Refuse, true,
                                   "struct Target with 6 elements"};

constexpr FieldRule kAlgorithmFields[] = {{"id", true}};
constexpr RecordShape kAlgorithmShape{"struct TargetAlgorithm", kAlgorithmFields, UnknownMembers::Refuse,
                                      true, "struct TargetAlgorithm with 1 element"};

// With no required field, both `{}` and `[]` read as the defaults, and an array can be too long
// but not too short.
constexpr FieldRule kDebugFields[] = {{"modules", false}, {"detail", false}, {"sample_rate", false}};
constexpr RecordShape kDebugShape{"struct DebugConfig", kDebugFields, UnknownMembers::Refuse, true, ""};

constexpr FieldRule kConfigFields[] = {{"targets", false}, {"devices", false}, {"debug", false}};
// Keep routes unknown top-level members to `extensions`. As with a connection, the array form is
// refused.
constexpr RecordShape kConfigShape{"struct MovraConfig", kConfigFields, UnknownMembers::Keep, false, ""};

// Identifier kinds have no default value; a record under construction holds
// these placeholders until its required fields are read.
template <class Kind>
Kind placeholder() {
  // Dereferenced without a check, so "unset" must stay a valid text for each kind this is used
  // with. A stricter identifier rule that refused it would break the reading of records.
  return *Kind::create("unset");
}

}  // namespace

// The placeholder kind cannot reach a caller: "kind" is required, so the read either replaces it
// or fails.
Read<ConnectionSpec> ConnectionSpec::from_value(const Node& node) {
  ConnectionSpec c{placeholder<ConnectionType>(), {}};
  auto r = json::read_record(
      node, kConnectionShape,
      [&](std::size_t, const Node& v) { return assign(c.kind, json::read_identifier<ConnectionType>(v)); },
      [&](const std::string& key, const Node& v) -> Read<void> {
        // Options are stored as they come, with no check against the kind; only "kind" itself goes
        // to the other callback.
        c.options.insert_or_assign(key, v.value());
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Value ConnectionSpec::to_value() const {
  Value v = Value::object();
  v["kind"] = kind.text();
  // Written after "kind", so an option under that name in a record built in code would replace the
  // real kind.
  for (const auto& [key, option] : options) v[key] = option;
  return v;
}

Read<DeviceSpec> DeviceSpec::from_value(const Node& node) {
  // These values double as the defaults: the callback leaves a field alone when its member is
  // absent, so settings stay null and enabled stays true. The three placeholders stand for
  // required fields and are overwritten on success.
  DeviceSpec d{placeholder<DeviceType>(),
               {},
               {},
               placeholder<SourceId>(),
               ConnectionSpec{placeholder<ConnectionType>(), {}},
               nullptr,
               true};
  // The index `i` is the position in kDeviceFields, for the object form and the array form alike.
  auto r = json::read_record(node, kDeviceShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(d.type, json::read_identifier<DeviceType>(v));
      case 1:
        return assign(d.name, read_optional_string(v));
      case 2:
        return assign(d.side, read_optional_string(v));
      case 3:
        return assign(d.source, json::read_identifier<SourceId>(v));
      case 4:
        return assign(d.connection, ConnectionSpec::from_value(v));
      case 5:
        // Any JSON kind is accepted, null included, so that a wrong kind is reported by
        // check_settings_object with its own message and not as a read error.
        d.settings = v.value();
        return {};
      // Index 6, "enabled". It may be absent but not null, since read_bool takes only a boolean.
      default:
        return assign(d.enabled, json::read_bool(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

Value DeviceSpec::to_value() const {
  Value v = Value::object();
  v["type"] = type.text();
  // An absent name or side is left out, and reading gives the empty optional back. Settings are
  // written even when null, which also reads back the same.
  if (name) v["name"] = *name;
  if (side) v["side"] = *side;
  v["source"] = source.text();
  v["connection"] = connection.to_value();
  v["settings"] = settings;
  v["enabled"] = enabled;
  return v;
}

std::expected<void, std::string> DeviceSpec::check_settings_object() const {
  // Null is not an object, so settings that were never given fail as well.
  if (!settings.is_object()) return std::unexpected(std::string("device settings must be an object"));
  return {};
}

Read<TargetAlgorithm> TargetAlgorithm::from_value(const Node& node) {
  TargetAlgorithm a;
  // The index is ignored because the shape has a single field. The id is taken as any string, and
  // Target::validate checks it later.
  auto r = json::read_record(node, kAlgorithmShape,
                             [&](std::size_t, const Node& v) { return assign(a.id, json::read_string(v)); });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Value TargetAlgorithm::to_value() const { return Value{{"id", id}}; }

// Reads single fields only. The name is taken as plain text, so a name such as "a.b" passes here
// and is refused by validate.
Read<Target> Target::from_value(const Node& node) {
  Target t{placeholder<TargetType>(), {}, {}, {}, {}, {}};
  auto r = json::read_record(node, kTargetShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(t.type, json::read_identifier<TargetType>(v));
      case 1:
        return assign(t.name, read_optional_string(v));
      case 2:
        // Null means no side; other text must meet the rules of Side, so "~" is refused. The side
        // of a device is a plain string without this check.
        return assign(t.side, json::read_optional(v, json::read_identifier<Side>));
      case 3:
        return assign(t.source, json::read_optional(v, json::read_identifier<SourceId>));
      case 4:
        // Not wrapped in read_optional, so an explicit null is an error while an absent member
        // leaves the map empty.
        return assign(t.source_constraints, json::read_map(v));
      default:
        return assign(t.algorithms,
                      json::read_list(v, [](const Node& e) { return TargetAlgorithm::from_value(e); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

// Writes each field even when it is unset, as null or an empty collection, so `["hand"]` comes out
// as an object with six members.
Value Target::to_value() const {
  Value algos = Value::array();
  for (const auto& a : algorithms) algos.push_back(a.to_value());
  Value v = Value::object();
  v["type"] = type.text();
  v["name"] = optional_text(name);
  v["side"] = side ? Value(side->text()) : Value(nullptr);
  v["source"] = source ? Value(source->text()) : Value(nullptr);
  v["_source_constraints"] = Value(source_constraints);
  v["algorithms"] = std::move(algos);
  return v;
}

std::expected<void, std::string> Target::validate() const {
  std::vector<std::string> ids;
  ids.reserve(algorithms.size());
  for (const auto& a : algorithms) ids.push_back(a.id);
  // The name goes in as a pointer, null when there is none, and the result holds a text only on
  // failure. The ids were copied to plain strings because the check does not take TargetAlgorithm
  // records.
  if (auto failure = validate_target_parts(name ? &*name : nullptr, type, side, ids)) {
    return std::unexpected(std::move(*failure));
  }
  return {};
}

TargetId TargetId::from_target(const Target& target) {
  auto id = TargetId::create(target.type, target.name, target.side);
  // A throw and not an error result, because callers are expected to have validated the target;
  // MovraConfig::validate does so just before.
  if (!id) throw InvariantFailure("target id inputs must be valid");
  return std::move(*id);
}

Read<DebugConfig> DebugConfig::from_value(const Node& node) {
  DebugConfig d;
  auto r = json::read_record(node, kDebugShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(d.modules, json::read_list(v, json::read_string));
      case 1:
        return assign(d.detail, json::read_string(v));
      default:
        // Zero is a valid u32 and passes here; validate refuses it. A null rate gives the empty
        // optional, the same as an absent one.
        return assign(d.sample_rate, json::read_optional(v, json::read_u32));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

Value DebugConfig::to_value() const {
  Value v = Value::object();
  v["modules"] = Value(modules);
  v["detail"] = detail;
  v["sample_rate"] = sample_rate ? Value(*sample_rate) : Value(nullptr);
  return v;
}

namespace {

// The accepted module names, compared exactly. Their order is also the order shown in the error
// message, so a change here alters that text.
constexpr std::array<std::string_view, 6> kDebugModules{"transport",   "device",      "capture",
                                                        "calibration", "retargeting", "output"};

}  // namespace

std::expected<void, std::string> DebugConfig::validate() const {
  // The comparison is exact, so "Full" is refused. The text comes from outside and is therefore
  // quoted in bounded form in the message.
  if (detail != "summary" && detail != "full") {
    return std::unexpected("invalid debug detail " + bounded_quoted(detail) +
                           "; expected one of: summary, full");
  }
  for (const auto& m : modules) {
    bool known = false;
    // Accumulates over the whole table: once a name has matched, `known` stays true.
    for (auto k : kDebugModules) known = known || m == k;
    if (!known) {
      // Joined only on the failure path, with the separator put before each name but the first.
      std::string names;
      for (auto k : kDebugModules) {
        if (!names.empty()) names += ", ";
        names += k;
      }
      return std::unexpected("invalid debug module " + bounded_quoted(m) + "; expected one of: " + names);
    }
  }
  // No rate at all is valid; only an explicit zero is refused. Negative numbers never get here,
  // because reading takes a u32.
  if (sample_rate && *sample_rate == 0) {
    return std::unexpected(std::string("debug sample_rate must be a positive integer or None"));
  }
  return {};
}

// Reads the parts without comparing them, so duplicate ids or a target with an unknown source
// still succeed here and are left to validate.
Read<MovraConfig> MovraConfig::from_value(const Node& node) {
  MovraConfig c;
  auto r = json::read_record(
      node, kConfigShape,
      [&](std::size_t i, const Node& v) -> Read<void> {
        switch (i) {
          case 0:
            // The lambda picks the Node overload. Target::from_value also has a Value overload, so
            // its bare name would be ambiguous as an argument.
            return assign(c.targets, json::read_list(v, [](const Node& e) { return Target::from_value(e); }));
          case 1:
            return assign(c.devices,
                          json::read_list(v, [](const Node& e) { return DeviceSpec::from_value(e); }));
          default:
            // An explicit null means no debug section, while null for "targets" or "devices" is an
            // error.
            return assign(c.debug,
                          json::read_optional(v, [](const Node& e) { return DebugConfig::from_value(e); }));
        }
      },
      [&](const std::string& key, const Node& v) -> Read<void> {
        // Kept whatever its kind: `"other": 5` is stored here, and validate later requires an
        // object.
        c.extensions.insert_or_assign(key, v.value());
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Value MovraConfig::to_value() const {
  Value ts = Value::array();
  for (const auto& t : targets) ts.push_back(t.to_value());
  Value ds = Value::array();
  for (const auto& d : devices) ds.push_back(d.to_value());
  Value v = Value::object();
  v["targets"] = std::move(ts);
  v["devices"] = std::move(ds);
  v["debug"] = debug ? debug->to_value() : Value(nullptr);
  // Added last, so an extension under a field name would overwrite that field; validate refuses
  // such keys.
  for (const auto& [key, ext] : extensions) v[key] = ext;
  return v;
}

}  // namespace movra
