#pragma once
// The identity a directly attached glove reports when asked "id": discovery
// carries it in its results and preparation checks a declaration against it.

#include <string>
#include <string_view>

#include "core/errors/debug_format.hpp"
#include "glove/payload/payload.hpp"

namespace movra {

// The enumerator name of a side, as debug texts show it ("Left", "Right");
// the JSON form stays to_text's "left" / "right".
[[nodiscard]] inline std::string_view debug_name(GloveSide side) noexcept {
  return side == GloveSide::Left ? "Left" : "Right";
}

// Every text is non-empty when it comes from the glove's parser; the record
// itself does not enforce it, so tests and fakes can build partial values.
struct GloveDeviceInfo {
  std::string canonical_sn;
  std::string device_type;
  std::string model;
  std::string firmware_version;  // the glove's "fw_version"
  GloveSide hand = GloveSide::Left;
  std::string hand_source;

  bool operator==(const GloveDeviceInfo&) const = default;

  // GloveDeviceInfo { canonical_sn: "...", ..., hand: Left, hand_source: "..." }
  [[nodiscard]] std::string debug() const {
    return diag::record("GloveDeviceInfo", {
                                               {"canonical_sn", diag::text(canonical_sn)},
                                               {"device_type", diag::text(device_type)},
                                               {"model", diag::text(model)},
                                               {"firmware_version", diag::text(firmware_version)},
                                               {"hand", std::string(debug_name(hand))},
                                               {"hand_source", diag::text(hand_source)},
                                           });
  }
};

}  // namespace movra
