#pragma once
// The checks a movra_hand route passes before the library is asked for an
// engine or a calibrator, shared by the retargeter and the calibrator so the
// two accept the same routes, and the library's side numbers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"
#include "glove/payload/payload.hpp"

namespace movra::hand {

// The side numbers of the library's records (MhStepInput.side and the
// outputs' side).
inline constexpr std::int32_t kMhSideRight = 0;
inline constexpr std::int32_t kMhSideLeft = 1;

// What a checked route hands the library.
struct HandRoute {
  GloveSide source_side;           // the physical glove's resolved side
  std::int32_t target_side;        // kMhSideRight or kMhSideLeft
  std::string bone_configuration;  // the path's text, empty when none
};

// `subject` names the route in the texts ("route" or "calibration"): "movra_hand
// {subject} source is invalid: …", "movra_hand {subject} requires a resolved
// physical glove source side", "movra_hand {subject} target must have type
// hand", "movra_hand {subject} target requires a side", "unsupported
// movra_hand target side: {side}" and "movra_hand bone configuration path
// must be UTF-8", in that order.
[[nodiscard]] std::expected<HandRoute, std::string> check_hand_route(
    std::string_view subject, const SourceId& source, const TargetId& target,
    const std::optional<std::filesystem::path>& bone_configuration);

}  // namespace movra::hand
