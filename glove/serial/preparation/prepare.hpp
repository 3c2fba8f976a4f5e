#pragma once
// The glove device preparation: every serial glove declaration of the
// configuration resolved to its port, identity, side and, behind a
// receiver, its route; explicit declarations first, then the automatic ones
// through one shared discovery and the planner. Only when every declaration
// succeeded is the configuration changed, in place: a failed run leaves it
// exactly as it was given.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "glove/serial/preparation/records.hpp"

namespace movra {

inline constexpr std::string_view kDevicesMustBeArray = "SDK config devices must be an array";
inline constexpr std::string_view kDevicesShouldRemainArray = "SDK config devices should remain an array";
inline constexpr std::string_view kGloveSideInvalid = "glove side must be left or right";
inline constexpr std::string_view kMultipleAutomaticWithoutDiscovery =
    "multiple automatic glove declarations require shared glove discovery support";
inline constexpr std::string_view kPlannedPeerBecameUnavailable =
    "planned Receiver peer became unavailable during configuration resolution";
inline constexpr std::string_view kPlanWithoutDeclaration =
    "automatic glove plan must reference its declaration";

// "side" absent or not a string: unspecified; "left" / "right"; any other
// string: "glove side must be left or right".
[[nodiscard]] std::expected<std::optional<GloveSide>, std::string> read_glove_side(const json::Value& device);

// The serial gloves of "devices" in array order (entries marked "omit": true
// skipped), or the first invalid side's text.
[[nodiscard]] std::expected<std::vector<GloveDeclaration>, std::string> collect_glove_declarations(
    const json::Array& devices);

[[nodiscard]] std::expected<void, ConfigResolutionError> prepare_glove_devices(
    json::Value& config, std::shared_ptr<SerialFactoryLock> serial_factory,
    const DebugTraceRecorder& debug_trace, const DiagnosticsHub& diagnostics);

}  // namespace movra
