/*
 * Normalizes the glove entries of a configuration and answers two kinds of lookup on gloves.
 * Compilation sends each glove entry through the single-entry parser, which writes "settings" and
 * "source" back into the JSON, then checks ports and serial numbers as it goes and names at the
 * end. Selector resolution works on a read-only array and narrows its gloves to one, while the
 * pattern matcher needs only a source id and a pattern. Errors are returned as values, and the
 * first one met ends the call.
 */
#include "glove/module/device_config.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/errors/refusal.hpp"
#include "core/text/debug_quote.hpp"
#include "glove/device_records/normalized_devices.hpp"
#include "glove/serial/connection.hpp"

namespace movra {
namespace {

std::unexpected<DeviceRuntimeError> fail(std::string message) {
  return std::unexpected(DeviceRuntimeError(std::move(message)));
}

std::unexpected<Refusal> refuse(std::string message) { return std::unexpected(Refusal(std::move(message))); }

// A missing or non-string "type" counts as not a glove instead of an error, which lets compilation
// pass over entries that belong to other device types.
bool is_glove_entry(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Value* type = json::find_member(entry, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "glove";
}

std::expected<ConnectionSpec, DeviceRuntimeError> read_connection(const json::Value& entry) {
  const json::Value* connection = json::find_member(entry, "connection");
  if (!connection) return fail("glove device config requires connection");
  auto connection_spec = ConnectionSpec::from_value(*connection);
  if (!connection_spec) return fail(connection_spec.error().message());
  return std::move(*connection_spec);
}

constexpr std::string_view kAllowedKeys[] = {"connection", "enabled", "type", "name", "side", "omit"};

bool is_allowed_key(const std::string& key) {
  for (std::string_view allowed : kAllowedKeys)
    if (key == allowed) return true;
  return false;
}

// Which glove bound a port or serial number first: its side, or none.
using BindingTable = std::map<std::string, std::optional<GloveSide>>;

// The table keeps the side of the first glove to bind a value, because try_emplace leaves an
// existing entry alone. With a left glove already on a port, a right one is accepted and a second
// left one is refused. If either of the two has no side, the sides cannot be told apart and the
// second binding is refused.
std::expected<void, DeviceRuntimeError> bind_once(BindingTable& table, std::string_view label,
                                                  const std::string& value, std::optional<GloveSide> side) {
  auto [found, inserted] = table.try_emplace(value, side);
  if (inserted) return {};
  // A receiver carries one left and one right glove on one port.
  if (side && found->second && *side != *found->second) return {};
  return fail("duplicate " + std::string(label) + " binding: " + bounded_escaped(value));
}

}  // namespace

std::expected<GloveSource, DeviceRuntimeError> parse_glove_device_entry(json::Value& entry) {
  if (!entry.is_object()) return fail("glove device config must be an object");
  if (!is_glove_entry(entry)) return fail("glove device config requires type: glove");
  // These two keys are tested before the general key check so that they get their own messages.
  // Both are also written at the end of this function, so an entry that went through once is
  // refused here the second time.
  if (entry.contains("source"))
    return fail("glove device config must not provide source; the SDK derives it from name and side");
  if (entry.contains("settings")) return fail("glove settings are not public until the SDK consumes them");
  // Object members are held in byte order, so the first offending key is the
  // first one met.
  for (const auto& [key, value] : entry.get_ref<const json::Object&>()) {
    // "enabled" and "omit" pass this check but are not read or type-checked in this function.
    if (!is_allowed_key(key))
      return fail("unknown glove config field `" + std::string(bounded_head(key)) + "`" + bounded_rest(key));
  }

  std::optional<std::string> name;
  // An explicit null is treated like an absent member, here and for "side" below.
  if (const json::Value* given = json::find_member(entry, "name"); given && !given->is_null()) {
    if (!given->is_string()) return fail("glove name must be a string");
    name = given->get<std::string>();
  }
  std::optional<GloveSide> side;
  if (const json::Value* given = json::find_member(entry, "side"); given && !given->is_null()) {
    if (!given->is_string()) return fail("glove side must be a string");
    side = parse_glove_side(given->get_ref<const std::string&>());
    if (!side) return fail("glove config requires side: left or right");
  }
  auto connection = read_connection(entry);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Only a serial connection may leave the side open. An entry without a side whose connection
  // kind is "external" stops here, while the same entry with kind "serial" goes on to become an
  // unsided source.
  if (!side && connection->kind.text() != "serial")
    return fail("external glove config requires side: left or right");
  auto source = side ? GloveSource::create(std::move(name), *side) : GloveSource::unsided(std::move(name));
  if (!source) return std::unexpected(std::move(source.error()));

  // The entry is changed only after every check has passed, so a refused entry keeps the content
  // it came with.
  entry["settings"] = json::Value(glove_side_value(side));
  entry["source"] = source->id().text();
  return std::move(*source);
}

std::expected<void, DeviceRuntimeError> compile_glove_devices(std::span<json::Value> devices) {
  BindingTable ports;
  BindingTable serial_numbers;
  std::vector<GloveSource> sources;
  for (json::Value& entry : devices) {
    if (!is_glove_entry(entry)) continue;
    auto source = parse_glove_device_entry(entry);
    if (!source) return std::unexpected(std::move(source.error()));
    // Copied out before the source is moved into the list on the next line; the binding checks
    // below still need it.
    const std::optional<GloveSide> side = source->side();
    sources.push_back(std::move(*source));

    // The parser returns only the source, so the connection is read a second time here to reach
    // its kind and options.
    auto connection = read_connection(entry);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (connection->kind.text() != "serial") continue;
    auto options = parse_serial_connection_options(*connection);
    if (!options) return std::unexpected(std::move(options.error()));
    // Ports and serial numbers are tracked in separate tables, and an entry that gives both must
    // pass both checks.
    if (options->port) {
      if (auto bound = bind_once(ports, "serial port", *options->port, side); !bound) return bound;
    }
    if (options->serial_number) {
      if (auto bound = bind_once(serial_numbers, "serial number", *options->serial_number, side); !bound)
        return bound;
    }
  }
  // The set holds views instead of copies, so this pass runs once the list of sources has stopped
  // growing. Gloves without a name are skipped, and several of them may coexist.
  std::set<std::string_view> names;
  for (const GloveSource& source : sources) {
    if (!source.name()) continue;
    if (!names.insert(*source.name()).second)
      return fail("duplicate glove name: " + bounded_escaped(*source.name()));
  }
  return {};
}

std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_glove_target_source(
    std::span<const json::Value> devices, const json::Value& selector) {
  const json::Value* type = json::find_member(selector, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "glove")
    return std::optional<TargetSourceResolution>{};

  auto gloves = normalized_glove_devices(devices);
  if (!gloves) return refuse(std::move(gloves.error()));

  if (selector.is_object()) {
    for (const auto& [key, value] : selector.get_ref<const json::Object&>()) {
      if (key != "type" && key != "name" && key != "side")
        return refuse("unknown glove target source selector field: " + bounded_escaped(key));
    }
  }
  // Unlike in a device entry, a null name or side is not taken as absent here: it is not a string,
  // so the selector is refused.
  const json::Value* wanted_name = json::find_member(selector, "name");
  if (wanted_name && !wanted_name->is_string())
    return refuse("glove target source selector name must be a string");
  std::optional<GloveSide> wanted_side;
  if (const json::Value* side = json::find_member(selector, "side")) {
    if (!side->is_string()) return refuse("glove target source selector side must be a string");
    wanted_side = parse_glove_side(side->get_ref<const std::string&>());
    if (!wanted_side) return refuse("glove target source selector requires side: left or right");
  }

  std::vector<const NormalizedGloveDevice*> matches;
  std::vector<const NormalizedGloveDevice*> kept;
  for (const NormalizedGloveDevice& glove : *gloves) {
    // A glove without a name never satisfies a selector that gives one, but a glove without a side
    // satisfies either side.
    if (wanted_name && (!glove.name || *glove.name != wanted_name->get_ref<const std::string&>())) continue;
    if (wanted_side && glove.source.side() && *glove.source.side() != *wanted_side) continue;
    matches.push_back(&glove);
    if (!glove.omit) kept.push_back(&glove);
  }
  // Omitted gloves count only when nothing else matches. If one kept and one omitted glove match,
  // the kept one is chosen; if two omitted gloves match and no kept one does, both stay in the
  // pool and the selector is refused as ambiguous.
  const std::vector<const NormalizedGloveDevice*>& pool = kept.empty() ? matches : kept;
  if (pool.empty()) {
    std::vector<std::string> labels;
    // Lists every configured glove, omitted ones included, not just those that came close to
    // matching.
    for (const NormalizedGloveDevice& glove : *gloves) {
      std::optional<std::string_view> side;
      if (glove.source.side()) side = to_text(*glove.source.side());
      labels.push_back(glove_device_label(glove.name, side));
    }
    labels = listed_candidates(std::move(labels));
    std::string value = bounded_escaped(selector.dump());
    // The full message is assembled first because the value and the labels are moved into the
    // details afterwards.
    std::string full = "target source selector " + value +
                       " matched no configured glove; configured gloves: " + joined_candidates(labels);
    return std::unexpected(Refusal("target source selector matched no configured glove",
                                   MissingDetails{.message = std::move(full),
                                                  .selector_kind = "target source selector",
                                                  .selector_value = std::move(value),
                                                  .candidates = std::move(labels)}));
  }
  if (pool.size() > 1)
    return refuse("target source selector matched multiple configured gloves; select by name");
  TargetSourceResolution resolved{.source = pool.front()->source.id().text(), .constraints = {}};
  // The constraint comes from the selector, not from the glove, so an unsided glove selected with
  // "left" is still constrained to left.
  if (wanted_side) resolved.constraints = glove_side_value(wanted_side);
  return std::optional<TargetSourceResolution>(std::move(resolved));
}

std::expected<bool, std::string> GloveSourcePatternMatcher::match_source(const SourceId& source,
                                                                         const json::Value& pattern) const {
  auto parsed = GloveSource::parse(source);
  if (!parsed) return std::unexpected(parsed.error().message());
  // Both results start as true, so a pattern with neither member matches every source that parses
  // as a glove.
  bool name_matches = true;
  if (const json::Value* name = json::find_member(pattern, "name")) {
    if (!name->is_string()) return std::unexpected(std::string("glove source matcher requires string name"));
    const std::string& wanted = name->get_ref<const std::string&>();
    // For any wanted text other than "~", a source without a name compares unequal and does not
    // match.
    name_matches = wanted == "~" ? !parsed->name().has_value() : parsed->name() == wanted;
  }
  bool side_matches = true;
  if (const json::Value* side = json::find_member(pattern, "side")) {
    if (!side->is_string()) return std::unexpected(std::string("glove source matcher requires string side"));
    const std::optional<GloveSide> wanted = parse_glove_side(side->get_ref<const std::string&>());
    if (!wanted) return std::unexpected(std::string("glove source matcher requires side: left or right"));
    side_matches = !parsed->side() || *parsed->side() == *wanted;
  }
  // Both members have been validated by now, so a malformed side is reported even when the name
  // already ruled the source out.
  return name_matches && side_matches;
}

}  // namespace movra
