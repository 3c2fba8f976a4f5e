#include "algorithms/services/retargeting/retargeting_service.hpp"

namespace movra {

// Out of line, so the interface's table of operations is emitted once.
RetargetingService::~RetargetingService() = default;

}  // namespace movra
