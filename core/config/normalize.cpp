// Normalization and validation of a compiled configuration, and the lookups
// on a normalized one.
#include <unordered_set>

#include "core/config/records.hpp"
#include "core/data_home/data_home.hpp"
#include "core/ids/text_rules.hpp"

namespace movra {

namespace {

// Decodes one scalar value at `i`; malformed bytes count as one non-space
// scalar so trimming never skips them.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  length = n;
  return cp;
}

// Whether the text is nothing but Unicode white space (or empty).
bool blank_after_trim(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    if (!is_unicode_whitespace(decode_at(s, i, n))) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::expected<MovraConfig, std::string> MovraConfig::normalize(const json::Value& compiled,
                                                               std::filesystem::path data_root) {
  auto config = MovraConfig::from_value(compiled);
  if (!config) return std::unexpected(config.error().message());
  config->data_root = std::move(data_root);
  if (auto frozen = config->freeze_data_root(); !frozen) return std::unexpected(std::move(frozen.error()));
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, std::string> MovraConfig::freeze_data_root() {
  if (data_root) return {};
  auto home = data_home_from_env();
  if (!home) return std::unexpected(home.error().message());
  data_root = std::move(*home);
  return {};
}

std::expected<void, std::string> MovraConfig::validate() const {
  for (const auto& device : devices) {
    if (auto ok = device.check_settings_object(); !ok) return ok;
  }
  std::unordered_set<std::string> enabled_sources;
  for (const auto& device : devices) {
    if (device.enabled) enabled_sources.insert(device.source.text());
  }
  std::unordered_set<std::string> target_ids;
  for (const auto& target : targets) {
    if (auto ok = target.validate(); !ok) return ok;
    const TargetId id = TargetId::from_target(target);
    if (!target_ids.insert(id.text()).second) {
      return std::unexpected("duplicate target configuration: " + id.text());
    }
    if (!target.source) return std::unexpected("target source is required: " + id.text());
    if (!enabled_sources.contains(target.source->text())) {
      return std::unexpected("target source must be an enabled source: " + target.source->text());
    }
  }
  if (debug) {
    if (auto ok = debug->validate(); !ok) return ok;
  }
  for (const auto& [key, value] : extensions) {
    if (blank_after_trim(key) || key == "debug" || key == "targets" || key == "devices") {
      return std::unexpected("invalid top-level configuration extension key: " + key);
    }
    if (!value.is_object()) {
      return std::unexpected("top-level configuration extension " + key + " must be an object");
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& device : devices) {
    if (device.enabled && !seen.insert(device.source.text()).second) {
      return std::unexpected("duplicate enabled source: " + device.source.text());
    }
  }
  return {};
}

const DeviceSpec* MovraConfig::enabled_device_by_source(std::string_view source) const {
  for (const auto& device : devices) {
    if (device.enabled && device.source.text() == source) return &device;
  }
  return nullptr;
}

const json::Value* MovraConfig::extension(std::string_view key) const {
  auto it = extensions.find(key);
  return it == extensions.end() ? nullptr : &it->second;
}

void MovraConfig::set_extension(std::string key, json::Value value) {
  extensions.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace movra
