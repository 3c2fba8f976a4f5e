// The per-finger hold and smoothing of the glove decoder.
#include <cmath>

#include "glove/decoder/decoder.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

std::array<double, 4> normalised(std::array<double, 4> q) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (norm == 0.0) throw InvariantFailure("interpolating unit quaternions cannot produce a zero norm");
  for (double& c : q) c /= norm;
  return q;
}

}  // namespace

FilteredFinger GloveDecoderState::filter_finger(std::size_t finger, const FingerSample& sample,
                                                const GloveDecoderSettings& settings, QualityFlags& flags) {
  // Hold: an invalid finger keeps the last pose the glove marked valid.
  bool held = false;
  std::array<double, 3> position = sample.position;
  std::array<double, 4> orientation = sample.orientation_wxyz;
  if (sample.valid || !settings.hold_invalid_fingers) {
    last_valid_position[finger] = sample.position;
    last_valid_orientation[finger] = sample.orientation_wxyz;
  } else {
    held = last_valid_position[finger].has_value() || last_valid_orientation[finger].has_value();
    if (last_valid_position[finger]) position = *last_valid_position[finger];
    if (last_valid_orientation[finger]) orientation = *last_valid_orientation[finger];
  }
  if (!sample.valid) flags.insert("invalid_finger_entry");
  if (held) flags.insert("held_previous_frame");

  if (const auto& previous = filtered_position[finger];
      previous && settings.position_smoothing_factor < 1.0) {
    flags.insert("position_filtered");
    for (std::size_t i = 0; i < 3; ++i) {
      position[i] = (*previous)[i] + (position[i] - (*previous)[i]) * settings.position_smoothing_factor;
    }
  }
  filtered_position[finger] = position;

  if (const auto& previous = filtered_orientation[finger];
      previous && settings.orientation_interpolation_factor < 1.0) {
    flags.insert("orientation_filtered");
    const auto& q = *previous;
    // q and -q are one rotation: interpolate along the shorter way.
    if (orientation[0] * q[0] + orientation[1] * q[1] + orientation[2] * q[2] + orientation[3] * q[3] < 0.0) {
      for (double& c : orientation) c = -c;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      orientation[i] = q[i] + (orientation[i] - q[i]) * settings.orientation_interpolation_factor;
    }
    orientation = normalised(orientation);
  }
  filtered_orientation[finger] = orientation;

  return FilteredFinger{.position = position, .orientation_wxyz = normalised(orientation), .held = held};
}

}  // namespace movra
