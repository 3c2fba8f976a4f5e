#pragma once
// The glove entries of the configuration's "devices" once the glove
// preparation has written them back: each one's source, name and omit flag.
// Target source selectors are resolved against this listing, so it is the
// one place that decides which entries count as gloves.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "glove/source/source.hpp"

namespace movra {

inline constexpr std::string_view kNormalizedGloveRequiresSource = "normalized glove device requires source";

struct NormalizedGloveDevice {
  GloveSource source;
  std::optional<std::string> name;  // a string "name" only; any other kind counts as absent
  bool omit = false;                // only the JSON boolean true

  bool operator==(const NormalizedGloveDevice&) const = default;
};

// One item per entry whose "type" is exactly the string "glove", in entry
// order; every other entry is skipped. The first bad glove entry ends the
// listing with its text: "normalized glove device requires source",
// "invalid identifier segment: {segment}", or the glove source's own text.
[[nodiscard]] std::expected<std::vector<NormalizedGloveDevice>, std::string> normalized_glove_devices(
    std::span<const json::Value> devices);

}  // namespace movra
