#pragma once
// The read side of the retargeting runtime's route table. The table is fixed
// once the runtime is built, so the queries take no runtime lock; the result
// drain takes one route worker lock at a time.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/bindings/bindings.hpp"
#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "algorithms/retargeting/route/worker/worker.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

// The name of the built-in skeleton target.
inline constexpr std::string_view kSkeletonTargetName = "skeleton";

// One route of the table, in the order the runtime created the routes.
// `configured` is false exactly for the built-in skeleton route, which the
// queries and the drain below never look at.
struct RouteTableEntry {
  std::shared_ptr<RouteWorker> worker;
  bool configured = true;
};

// Whether a route to `target` is a configured one (not the skeleton's).
[[nodiscard]] bool is_configured_route_target(const TargetId& target);

// An entry for `worker`, configured unless its target is the skeleton.
[[nodiscard]] RouteTableEntry route_table_entry(std::shared_ptr<RouteWorker> worker);

struct RouteKey {
  std::string source;
  TargetId target;

  bool operator==(const RouteKey&) const = default;
};

// A change of what a route's native call watch reports, with the route's
// target (the source is the one asked about).
struct RouteCallChange {
  TargetId target;
  NativeCallChange change;
};

// The targets of the configured routes of `source` (exact text), in table
// order; none for an unknown source.
[[nodiscard]] std::vector<TargetId> routes_for_source(std::span<const RouteTableEntry> table,
                                                      std::string_view source);

// The keys of the configured routes whose source is listed, in table order,
// each route once however often its source is listed.
[[nodiscard]] std::vector<RouteKey> routes_for_sources(std::span<const RouteTableEntry> table,
                                                       std::span<const std::string> sources);

// One key per binding, in binding order.
[[nodiscard]] std::vector<RouteKey> binding_route_keys(std::span<const RetargetingBinding> bindings);

// Appends to `results` (which already holds the runtime-level entries of the
// source) the current-generation results of each configured route of
// `source`, route by route in table order, emptying each route's queue.
void take_route_results(std::span<const RouteTableEntry> table, std::string_view source,
                        std::vector<RouteOutput>& results);

}  // namespace movra::algorithms
