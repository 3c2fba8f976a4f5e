// The per-finger hold and smoothing of the glove decoder.
#include <bit>
#include <cmath>

#include "glove/decoder/decoder.hpp"

namespace movra {
namespace {

// Unit length, or `fallback` when `q` has no usable norm. Unit inputs with
// the sign alignment below always have one; the fallback only keeps a
// degenerate value from reaching the output.
std::array<double, 4> normalised_or(std::array<double, 4> q, const std::array<double, 4>& fallback) noexcept {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!std::isfinite(norm) || norm == 0.0) return fallback;
  for (double& c : q) c /= norm;
  return q;
}

constexpr std::array<double, 4> kIdentity{1.0, 0.0, 0.0, 0.0};

}  // namespace

FilteredFinger GloveDecoderState::filter_finger(std::size_t finger, const FingerSample& sample,
                                                const GloveDecoderSettings& settings,
                                                QualityFlags& flags) noexcept {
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
  if (!sample.valid) flags.add(QualityFlag::invalid_finger_entry);
  if (held) flags.add(QualityFlag::held_previous_frame);

  if (const auto& previous = filtered_position[finger];
      previous && settings.position_smoothing_factor < 1.0) {
    flags.add(QualityFlag::position_filtered);
    for (std::size_t i = 0; i < 3; ++i) {
      position[i] = (*previous)[i] + (position[i] - (*previous)[i]) * settings.position_smoothing_factor;
    }
  }
  filtered_position[finger] = position;

  if (const auto& previous = filtered_orientation[finger];
      previous && settings.orientation_interpolation_factor < 1.0) {
    flags.add(QualityFlag::orientation_filtered);
    const auto& q = *previous;
    // q and -q are one rotation: interpolate along the shorter way.
    if (orientation[0] * q[0] + orientation[1] * q[1] + orientation[2] * q[2] + orientation[3] * q[3] < 0.0) {
      for (double& c : orientation) c = -c;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      orientation[i] = q[i] + (orientation[i] - q[i]) * settings.orientation_interpolation_factor;
    }
    orientation = normalised_or(orientation, q);
  }
  filtered_orientation[finger] = orientation;

  return FilteredFinger{
      .position = position, .orientation_wxyz = normalised_or(orientation, kIdentity), .held = held};
}

std::vector<std::string> QualityFlags::texts() const {
  std::vector<std::string> out;
  if (empty()) return out;
  out.reserve(static_cast<std::size_t>(std::popcount(bits_)));
  // Listed in ascending byte order of their texts.
  if (has(QualityFlag::held_previous_frame)) out.emplace_back("held_previous_frame");
  if (has(QualityFlag::invalid_finger_entry)) out.emplace_back("invalid_finger_entry");
  if (has(QualityFlag::orientation_filtered)) out.emplace_back("orientation_filtered");
  if (has(QualityFlag::position_filtered)) out.emplace_back("position_filtered");
  return out;
}

}  // namespace movra
