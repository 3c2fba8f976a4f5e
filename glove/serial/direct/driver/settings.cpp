/*
 * Turns a settings object into typed fields, or into an error carrying the message of the first
 * rule it breaks. Side and serial number are read first because a whole identity is built from
 * them. The four identity keys are then counted, and the count picks the branch: build the
 * identity, refuse a partial one, or accept that none was given.
 */
#include "glove/serial/direct/driver/settings.hpp"

#include <array>
#include <string_view>

namespace movra {

namespace {

std::unexpected<DeviceRuntimeError> refuse(std::string message) {
  return std::unexpected(DeviceRuntimeError(std::move(message)));
}

// The keys of a resolved identity, in the order their values are checked.
constexpr std::array<std::string_view, 4> kIdentityKeys{"device_type", "model", "firmware_version",
                                                        "hand_source"};

}  // namespace

// An absent side or serial number leaves its field empty and is no error in itself; only the
// identity rules further down can make it one.
std::expected<GloveSettings, DeviceRuntimeError> GloveSettings::parse(const json::Value& settings) {
  GloveSettings parsed;
  if (const json::Value* side = json::find_member(settings, "side")) {
    if (!side->is_string()) return refuse("glove settings side must be a string");
    const auto& text = side->get_ref<const std::string&>();
    if (text == "left") {
      parsed.side = GloveSide::Left;
    } else if (text == "right") {
      parsed.side = GloveSide::Right;
    } else {
      return refuse("glove settings require side: left or right");
    }
  }
  if (const json::Value* sn = json::find_member(settings, "canonical_sn")) {
    if (!sn->is_string() || sn->get_ref<const std::string&>().empty()) {
      return refuse("glove settings canonical_sn must be a non-empty string");
    }
    parsed.canonical_sn = sn->get<std::string>();
  }

  // With three of the four keys given, present is 3 and the parse is refused as incomplete, before
  // the values of those three are looked at.
  std::size_t present = 0;
  for (std::string_view key : kIdentityKeys) {
    if (json::find_member(settings, key) != nullptr) ++present;
  }
  if (present == kIdentityKeys.size()) {
    if (!parsed.canonical_sn) return refuse("resolved glove identity settings must be complete");
    if (!parsed.side) return refuse("resolved glove identity settings require side");
    std::array<std::string, 4> values;
    // No lookup can miss here, since all four keys were just counted. Each value lands at its
    // key's index, so reordering kIdentityKeys means changing the values[0] to values[3] uses
    // below.
    for (std::size_t i = 0; i < kIdentityKeys.size(); ++i) {
      const json::Value* value = json::find_member(settings, kIdentityKeys[i]);
      if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
        return refuse("glove settings " + std::string(kIdentityKeys[i]) + " must be a non-empty string");
      }
      values[i] = value->get<std::string>();
    }
    parsed.identity = GloveDeviceInfo{
        .canonical_sn = *parsed.canonical_sn,
        .device_type = std::move(values[0]),
        .model = std::move(values[1]),
        .firmware_version = std::move(values[2]),
        .hand = *parsed.side,
        .hand_source = std::move(values[3]),
    };
  } else if (present > 0) {
    return refuse("resolved glove identity settings must be complete");
  } else if (parsed.canonical_sn && json::find_member(settings, "receiver") == nullptr) {
    // A glove behind a receiver may carry its serial number alone; a direct
    // glove names either nothing or its whole identity.
    return refuse("resolved Direct glove identity settings must be complete");
  }
  return parsed;
}

}  // namespace movra
