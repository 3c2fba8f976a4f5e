#pragma once
// The refused built-in skeleton activations whose failures wait for their
// source's retargeting task. An application may retry a refused activation
// as often as it likes, and only the glove's running task takes failures
// out: so a route keeps at most one failure in the queue, the newest, and
// retrying neither grows memory nor later hands the task a burst of stale
// failures. The queue's owner guards it; these take no lock.

#include <deque>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/execution/chain/chain.hpp"

namespace movra::algorithms {

// Queues `failure` last; a failure of the same route (source and target)
// still waiting leaves the queue.
void put_route_failure(std::deque<RouteOutput>& queue, RouteOutputFailed failure);

// Appends the failures of `source` to `out`, oldest first, and takes them
// out of the queue; the failures of other sources stay, in their order.
void take_route_failures(std::deque<RouteOutput>& queue, std::string_view source,
                         std::vector<RouteOutput>& out);

}  // namespace movra::algorithms
