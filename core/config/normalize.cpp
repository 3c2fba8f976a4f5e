// Normalization and validation of a compiled configuration, and the lookups
// on a normalized one.
#include <unordered_set>

#include "core/config/records.hpp"
#include "core/data_home/data_home.hpp"
#include "core/ids/text_rules.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/whitespace.hpp"

namespace movra {

// Runs in four steps, and the order decides which message a caller sees: a shape error from
// reading hides a rule error from validate, since each step returns at the first failure.
std::expected<MovraConfig, std::string> MovraConfig::normalize(const json::Value& compiled,
                                                               std::filesystem::path data_root) {
  auto config = MovraConfig::from_value(compiled);
  if (!config) return std::unexpected(config.error().message());
  // Set before freeze_data_root, so that call finds a root and returns without consulting the
  // environment. An empty path also counts as present, because the optional then holds a value.
  config->data_root = std::move(data_root);
  if (auto frozen = config->freeze_data_root(); !frozen) return std::unexpected(std::move(frozen.error()));
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Moves the record out of the local expected; a plain `*config` would copy the targets, devices
  // and extensions.
  return std::move(*config);
}

std::expected<void, std::string> MovraConfig::freeze_data_root() {
  if (data_root) return {};
  // On failure the function leaves data_root unset, so a later call tries the environment again.
  auto home = data_home_from_env();
  if (!home) return std::unexpected(home.error().message());
  data_root = std::move(*home);
  return {};
}

std::expected<void, std::string> MovraConfig::validate() const {
  // Disabled devices are checked too. Reading leaves absent settings null, so even a disabled
  // device without settings fails here.
  for (const auto& device : devices) {
    if (auto ok = device.check_settings_object(); !ok) return ok;
  }
  // Gathered before the targets are looked at, so a target may name a device anywhere in the list.
  // Two enabled devices with one source collapse into one entry here and are reported at the end.
  std::unordered_set<std::string> enabled_sources;
  for (const auto& device : devices) {
    if (device.enabled) enabled_sources.insert(device.source.text());
  }
  std::unordered_set<std::string> target_ids;
  for (const auto& target : targets) {
    if (auto ok = target.validate(); !ok) return ok;
    // Must follow target.validate(): from_target throws when type, name and side do not form an
    // id.
    const TargetId id = TargetId::from_target(target);
    // The source is not part of the id. Two "hand" targets named "n" without a side both give
    // "hand.n.~", so the second is refused even if it reads another source.
    if (!target_ids.insert(id.text()).second) {
      return std::unexpected("duplicate target configuration: " + bounded_escaped(id.text()));
    }
    if (!target.source) return std::unexpected("target source is required: " + bounded_escaped(id.text()));
    if (!enabled_sources.contains(target.source->text())) {
      return std::unexpected("target source must be an enabled source: " +
                             bounded_escaped(target.source->text()));
    }
  }
  if (debug) {
    if (auto ok = debug->validate(); !ok) return ok;
  }
  // Reading never stores the three field names here, but set_extension accepts them. Writing such
  // an entry would replace the real field.
  for (const auto& [key, value] : extensions) {
    // Keys are outside text: written in the bounded escaped form, so a NUL
    // or a line feed in one can neither cut the message nor split it, and a
    // huge key does not make a huge message.
    if (trim_unicode_whitespace(key).empty() || key == "debug" || key == "targets" || key == "devices") {
      return std::unexpected("invalid top-level configuration extension key: " + bounded_escaped(key));
    }
    if (!value.is_object()) {
      return std::unexpected("top-level configuration extension " + bounded_escaped(key) +
                             " must be an object");
    }
  }
  // Last on purpose of order: a bad target, debug section or extension is reported before a
  // duplicate source. The enabled test comes first in the condition, so a disabled device never
  // claims its source.
  std::unordered_set<std::string> seen;
  for (const auto& device : devices) {
    if (device.enabled && !seen.insert(device.source.text()).second) {
      return std::unexpected("duplicate enabled source: " + bounded_escaped(device.source.text()));
    }
  }
  return {};
}

// The pointer leads into `devices`, so it is good only while that vector is neither changed nor
// destroyed. Null means no enabled device matched.
const DeviceSpec* MovraConfig::enabled_device_by_source(std::string_view source) const {
  for (const auto& device : devices) {
    if (device.enabled && device.source.text() == source) return &device;
  }
  return nullptr;
}

// Returns a pointer into the map, or null when the key is absent; replacing the section changes
// what the pointer shows.
const json::Value* MovraConfig::extension(std::string_view key) const {
  auto it = extensions.find(key);
  return it == extensions.end() ? nullptr : &it->second;
}

// Replaces a whole section, without merging. Neither key nor value is checked until validate runs.
void MovraConfig::set_extension(std::string key, json::Value value) {
  extensions.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace movra
