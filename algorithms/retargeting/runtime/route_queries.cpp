/*
 * Scans the route table front to back, both to answer which targets or keys belong to a source and
 * to drain the workers' finished outputs, so results follow table order. Whether an entry counts
 * is settled once from its target's name, when the entry is built; the later scans read only the
 * stored flag.
 */
#include "algorithms/retargeting/runtime/route_queries.hpp"

#include <algorithm>
#include <utility>

namespace movra::algorithms {

bool is_configured_route_target(const TargetId& target) {
  // An empty optional differs from one holding "skeleton", so a target without a name counts as
  // configured.
  return target.name() != std::optional<std::string>(std::string(kSkeletonTargetName));
}

RouteTableEntry route_table_entry(std::shared_ptr<RouteWorker> worker) {
  // Asked before the move below: braced members are initialised left to right, so worker would
  // already be null there.
  const bool configured = is_configured_route_target(worker->target());
  return RouteTableEntry{std::move(worker), configured};
}

std::vector<TargetId> routes_for_source(std::span<const RouteTableEntry> table, std::string_view source) {
  std::vector<TargetId> targets;
  for (const RouteTableEntry& entry : table) {
    if (entry.configured && entry.worker->source().text() == source) {
      targets.push_back(entry.worker->target());
    }
  }
  return targets;
}

std::vector<RouteKey> routes_for_sources(std::span<const RouteTableEntry> table,
                                         std::span<const std::string> sources) {
  std::vector<RouteKey> keys;
  for (const RouteTableEntry& entry : table) {
    if (entry.configured && std::ranges::find(sources, entry.worker->source().text()) != sources.end()) {
      keys.push_back(RouteKey{entry.worker->source().text(), entry.worker->target()});
    }
  }
  return keys;
}

std::vector<RouteKey> binding_route_keys(std::span<const RetargetingBinding> bindings) {
  std::vector<RouteKey> keys;
  keys.reserve(bindings.size());
  // Nothing is filtered here: a skeleton binding gets a key too, and equal bindings give equal
  // keys.
  for (const RetargetingBinding& binding : bindings) {
    keys.push_back(RouteKey{binding.source, binding.target});
  }
  return keys;
}

void take_route_results(std::span<const RouteTableEntry> table, std::string_view source,
                        std::vector<RouteOutput>& results) {
  for (const RouteTableEntry& entry : table) {
    if (!entry.configured || entry.worker->source().text() != source) {
      continue;
    }
    // The worker drains its queue under its own lock, released before the
    // next route is asked.
    std::vector<RouteOutput> current = entry.worker->take_results();
    std::ranges::move(current, std::back_inserter(results));
  }
}

}  // namespace movra::algorithms
