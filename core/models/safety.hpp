// The value type of the system topic "safety/state", whose slot the robot
// system binds for admitting runtime operations. The system publishes no
// value of it itself and it has no JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra {

struct SafetyState {
  // While engaged, motion commands are refused and `reason` goes with the
  // refusal.
  bool estop_engaged = false;
  std::optional<std::string> reason;

  // The qualified name the topic store reports in type mismatches.
  static constexpr std::string_view type_name() { return "movra_sdk_core::models::safety::SafetyState"; }

  bool operator==(const SafetyState&) const = default;
};

}  // namespace movra
