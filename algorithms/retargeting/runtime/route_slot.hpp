#pragma once
// What the retargeting runtime's files share and no caller sees: the slot of
// one route in the table, and the texts and digests more than one of the
// runtime's jobs builds. Included only by the runtime's own .cpp files.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/runtime/runtime.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/thread.hpp"

namespace movra::algorithms {

struct RetargetingRuntime::RouteSlot {
  std::shared_ptr<RouteWorker> worker;
  platform::Thread thread;
  // The runtime's own switch of the route: false only for a built-in
  // skeleton route until activate_builtin_skeleton, then true for good.
  std::atomic<bool> enabled{true};
};

namespace runtime_detail {

inline bool is_skeleton_target(const TargetId& target) { return !is_configured_route_target(target); }

inline std::string route_text(std::string_view source, const TargetId& target) {
  return bounded_escaped(source) + " -> " + bounded_escaped(target.text());
}

// The capture payload digests of the stages' records, in stage order.
inline std::vector<std::string> stage_record_digests(const RouteLifecycle& lifecycle) {
  std::vector<std::string> digests;
  for (const RouteStage& stage : lifecycle.stages()) {
    if (stage.applied && stage.applied->record.capture_payload_sha256) {
      digests.push_back(*stage.applied->record.capture_payload_sha256);
    }
  }
  return digests;
}

}  // namespace runtime_detail

}  // namespace movra::algorithms
