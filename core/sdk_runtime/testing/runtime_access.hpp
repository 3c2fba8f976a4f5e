#pragma once
// What the runtime's own tests set beyond its public surface: state that no
// caller can reach by the runtime's operations in a test's time (a broken
// close state byte, a generation next to its wrap-around).

#include <atomic>
#include <cstdint>

#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/sdk_runtime/update_state.hpp"

namespace movra::testing {

struct SdkRuntimeAccess {
  // Stores a raw close state byte, valid or not.
  static void set_close_state(SdkRuntime& runtime, std::uint8_t raw) noexcept {
    runtime.close_state_.store(raw, std::memory_order_release);
  }

  static void set_generation(UpdateState& state, std::uint64_t generation) noexcept {
    state.generation_ = generation;
  }
};

}  // namespace movra::testing
