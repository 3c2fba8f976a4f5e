#pragma once
// The calibration readiness service: whether the route from a glove source to
// one hand target needs calibrating, and for which operator. The algorithms
// module implements it over its retargeting runtime and publishes it in the
// "service" registry as "calibration_readiness_service" "default". The glove
// side calls it while holding the runtime lock, so an implementation must not
// take that lock again.

#include <expected>
#include <string>

#include "algorithms/retargeting/route/worker/readiness.hpp"
#include "core/ids/ids.hpp"

namespace movra {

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
