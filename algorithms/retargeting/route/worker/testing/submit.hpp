#pragma once
// One frame into one route worker, for the tests and benchmarks that drive a
// worker alone: what the runtime does for each route of a frame.

#include <utility>

#include "algorithms/retargeting/route/worker/worker.hpp"

namespace movra::algorithms::testing {

// submit_deferring_wake, then the owed wake.
inline void submit(RouteWorker& worker, json::Value payload, double timestamp) {
  RouteWorker* const sleepers[] = {&worker};
  if (worker.submit_deferring_wake(std::move(payload), timestamp)) RouteWorker::wake_sleepers(sleepers);
}

}  // namespace movra::algorithms::testing
