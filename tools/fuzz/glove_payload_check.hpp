/*
 * Holds a payload to finite numbers, five fingers and unit quaternions, aborting through check()
 * at the first breach.
 */
#pragma once
// What every payload the decoder accepts must hold, whatever the glove sent.

#include <cmath>

#include "glove/payload/payload.hpp"
#include "tools/fuzz/fuzz_check.hpp"

namespace movra::fuzz {

inline void check_payload(const GloveFeaturePayload& payload) {
  check(std::isfinite(payload.timestamp_sec), "a finite frame time");
  check(payload.fingertip_world.size() == 5, "five fingers");
  for (const auto& [name, pose] : payload.fingertip_world) {
    for (const double c : pose.position) check(std::isfinite(c), "a finite finger position");
    double norm = 0.0;
    for (const double c : pose.quaternion_xyzw) {
      check(std::isfinite(c), "a finite finger orientation");
      norm += c * c;
    }
    // The sum of squares is compared without a root, so the length itself may be off by about
    // 5e-10.
    check(std::abs(norm - 1.0) < 1e-9, "a unit finger orientation");
  }
}

}  // namespace movra::fuzz
