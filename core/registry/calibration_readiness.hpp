#pragma once
// Whether the route from a glove source to one hand target needs
// calibrating, and for which operator: what the route workers keep and the
// calibration readiness service (algorithms/services) answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"

namespace movra {

enum class CalibrationReadinessState : std::uint8_t {
  NotRequired = 0,
  Ready = 1,
  NeedsCalibration = 2,
};

// "not_required", "ready" or "needs_calibration".
[[nodiscard]] constexpr std::string_view to_text(CalibrationReadinessState state) noexcept {
  switch (state) {
    case CalibrationReadinessState::NotRequired:
      return "not_required";
    case CalibrationReadinessState::Ready:
      return "ready";
    case CalibrationReadinessState::NeedsCalibration:
      return "needs_calibration";
  }
  return "not_required";
}

struct CalibrationReadiness {
  CalibrationReadinessState state = CalibrationReadinessState::NotRequired;
  // The operator whose calibration the answer refers to.
  std::string operator_id;

  bool operator==(const CalibrationReadiness&) const = default;
};

}  // namespace movra
