#pragma once
// The retargeting service: the algorithms side that turns a glove source's
// frames into robot hand commands. The algorithms module implements it over
// its retargeting runtime and publishes it in the "service" registry as
// "retargeting_service" "default". The glove retargeting task, the glove
// device operations and the terminal call it; the device operations while
// holding the runtime lock, so an implementation must not take that lock
// again. Every operation may be called from any thread.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "algorithms/retargeting/runtime/route_queries.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

namespace movra {

// The operations in the interface's slot order.
class RetargetingService {
 public:
  virtual ~RetargetingService() = default;
  RetargetingService(const RetargetingService&) = delete;
  RetargetingService& operator=(const RetargetingService&) = delete;

  // Starts a new generation of the source's routes and activates their
  // workers (and the source's automatic calibration).
  virtual void activate_source(const SourceId& source) = 0;
  // Stops the source's automatic calibration, ends its active generation,
  // stops its route workers and cancels its capture session.
  virtual void deactivate_source(const SourceId& source) = 0;
  // Switches on the built-in skeleton route of the source; the target id of
  // the skeleton target now in effect, or the service's own refusal text.
  virtual std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) = 0;
  // Hands the frame's payload to every active route worker of the source
  // (each keeps only its newest pending frame; the payload is moved into the
  // last one) and a copy to the source's capture session while one collects.
  // Never waits for a result.
  virtual void submit_frame(const SourceId& source, json::Value payload, double timestamp) = 0;
  // The targets of the active routes of the source, in route-table order.
  [[nodiscard]] virtual std::vector<TargetId> routes_for_source(const SourceId& source) = 0;
  // The routes whose source is listed, in route-table order.
  [[nodiscard]] virtual std::vector<algorithms::RouteKey> routes_for_sources(
      std::span<const SourceId> sources) = 0;
  // Removes and returns every finished output of the source: runtime-level
  // failures first, then route by route. Other sources' outputs stay queued.
  [[nodiscard]] virtual std::vector<algorithms::RouteOutput> take_results(const SourceId& source) = 0;
  // What changed since the last call in the source's routes' native calls
  // that have run for a second without returning: each such call once when
  // it is seen stalled, and once more when it has returned. None by default
  // (a service without native calls).
  [[nodiscard]] virtual std::vector<algorithms::RouteCallChange> take_call_changes(const SourceId& source) {
    (void)source;
    return {};
  }
  // Asks the route from source to target for the calibration debug events
  // of its stages in each completed output, which only a debug trace of the
  // route's results reads; without the ask they are not made. Nothing by
  // default (a service whose outputs carry none).
  virtual void keep_calibration_events(const SourceId& source, const TargetId& target) {
    (void)source;
    (void)target;
  }

 protected:
  RetargetingService() = default;
};

}  // namespace movra
