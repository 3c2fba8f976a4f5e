#pragma once
// Whether a route's retargeting needs calibrating: the state a route worker
// keeps, and the answer the calibration readiness service gives for one
// source and hand target.

#include <cstdint>
#include <string>
#include <string_view>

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
