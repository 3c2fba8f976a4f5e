// The capture service interfaces' one out-of-line member each.
#include "algorithms/services/capture_services.hpp"

namespace movra {

CaptureSessionService::~CaptureSessionService() = default;
CaptureReadinessService::~CaptureReadinessService() = default;

}  // namespace movra
