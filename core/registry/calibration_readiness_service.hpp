#pragma once
// The calibration readiness service: whether the route from a glove source to
// one hand target needs calibrating, and for which operator. The algorithms
// module implements it and publishes it in the "service" registry as
// "calibration_readiness_service" "default". The glove side calls it while
// holding the runtime lock, so an implementation must not take that lock
// again.

#include <cstdint>
#include <expected>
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

class CalibrationReadinessService {
 public:
  virtual ~CalibrationReadinessService() = default;

  // The readiness of the route source -> target; a refusal is the service's
  // own text.
  virtual std::expected<CalibrationReadiness, std::string> calibration_readiness(const SourceId& source,
                                                                                 const TargetId& target) = 0;

 protected:
  CalibrationReadinessService() = default;
};

}  // namespace movra
