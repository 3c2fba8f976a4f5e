#pragma once
// The glove entries of the configuration's "devices" array: how one is read
// and given its derived "source" and "settings", the uniqueness rules of all
// of them together, the resolution of a target's {"type": "glove"} source
// selector to one configured glove, and the "glove" source pattern matcher.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/errors/device_runtime_error.hpp"
#include "core/registry/module.hpp"
#include "glove/source/source.hpp"

namespace movra {

// Reads one glove entry and normalizes it in place: "settings" becomes the
// side object and "source" the glove's source id. An entry that already has
// either is refused, so a normalized array cannot be compiled twice.
[[nodiscard]] std::expected<GloveSource, DeviceRuntimeError> parse_glove_device_entry(json::Value& entry);

// Reads every glove entry of the array (others are skipped) and checks that
// a serial port or serial number is shared only by one left and one right
// glove, judged against the glove that bound it first, and that names are
// unique. Entries normalized before a failure keep their derived members.
[[nodiscard]] std::expected<void, DeviceRuntimeError> compile_glove_devices(std::span<json::Value> devices);

// A selector whose "type" is not "glove" is not the glove module's (none).
// Otherwise the one configured glove it selects, kept gloves before omitted
// ones, with {"side": ...} as constraints when the selector named a side. A
// selector that matches none is refused with the configured gloves.
[[nodiscard]] std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_glove_target_source(
    std::span<const json::Value> devices, const json::Value& selector);

// The "glove" source pattern matcher: {"name"?, "side"?}, "~" standing for
// a source without a name. Stateless.
class GloveSourcePatternMatcher final : public SourcePatternMatcher {
 public:
  [[nodiscard]] std::expected<bool, std::string> match_source(const SourceId& source,
                                                              const json::Value& pattern) const override;
};

}  // namespace movra
