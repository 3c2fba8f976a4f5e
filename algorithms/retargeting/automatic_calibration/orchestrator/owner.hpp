#pragma once
// Who owns capture and calibration orchestration of an SDK instance: one
// byte behind the orchestration owner lock. The first successful session
// start of an owner claims an unclaimed cell; nothing releases a claim.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/mutex.hpp"

namespace movra::algorithms {

enum class OrchestrationOwner : std::uint8_t { Unclaimed = 0, Automatic = 1, Host = 2 };

// "Unclaimed", "Automatic", "Host".
[[nodiscard]] constexpr std::string_view name(OrchestrationOwner owner) noexcept {
  switch (owner) {
    case OrchestrationOwner::Unclaimed:
      return "Unclaimed";
    case OrchestrationOwner::Automatic:
      return "Automatic";
    case OrchestrationOwner::Host:
      return "Host";
  }
  return "Unclaimed";
}

inline constexpr std::string_view kOrchestrationOwnerLockPoisoned = "orchestration owner lock poisoned";

using OrchestrationOwnerCell = platform::Mutex<OrchestrationOwner>;

}  // namespace movra::algorithms
