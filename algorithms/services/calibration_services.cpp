// The calibration service interface's one out-of-line member.
#include "algorithms/services/calibration_services.hpp"

namespace movra {

CalibrationSessionService::~CalibrationSessionService() = default;

}  // namespace movra
