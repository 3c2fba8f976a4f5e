// The one-per-route queue of skeleton activation failures.
#include "algorithms/retargeting/runtime/pending_failures.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace movra::algorithms {

void put_route_failure(std::deque<RouteOutput>& queue, RouteOutputFailed failure) {
  std::erase_if(queue, [&](const RouteOutput& waiting) {
    const auto* failed = std::get_if<RouteOutputFailed>(&waiting);
    return failed != nullptr && failed->source == failure.source && failed->target == failure.target;
  });
  queue.push_back(std::move(failure));
}

void take_route_failures(std::deque<RouteOutput>& queue, std::string_view source,
                         std::vector<RouteOutput>& out) {
  // Other sources' failures stay in front, in their order; this source's
  // leave from the back, in theirs.
  const auto taken = std::stable_partition(queue.begin(), queue.end(), [&](const RouteOutput& output) {
    const auto* failed = std::get_if<RouteOutputFailed>(&output);
    return failed == nullptr || failed->source != source;
  });
  std::move(taken, queue.end(), std::back_inserter(out));
  queue.erase(taken, queue.end());
}

}  // namespace movra::algorithms
