#pragma once
// Reaches into a RetargetingRuntime for tests: a hook inside the built-in
// skeleton's activation.

#include <functional>
#include <utility>

#include "algorithms/retargeting/runtime/runtime.hpp"

namespace movra::algorithms {

struct RetargetingRuntimeTestAccess {
  // Runs inside activate_builtin_skeleton after the route's enabled flag was
  // read and before the route is claimed, so a test can hold one caller
  // there while another comes. Set before the runtime is shared.
  static void set_skeleton_claim_hook(RetargetingRuntime& runtime, std::function<void()> hook) {
    runtime.skeleton_claim_hook_ = std::move(hook);
  }
};

}  // namespace movra::algorithms
