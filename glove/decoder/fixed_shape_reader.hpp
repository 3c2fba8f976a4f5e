#pragma once
// Between the decoder's two readers, inside this part only: the fixed-shape
// fast reader (fixed_shape_reader.cpp) gives the general path (decoder.cpp)
// a pose line it read, and both convert the glove's units alike.

#include <array>
#include <optional>
#include <string_view>

#include "glove/decoder/decoder.hpp"

namespace movra::decoder_detail {

// A pose line of the glove's own shape,
// {"t":..,"h":..,"ts":..,"fsq":[five entries of nine],"imu":[seven]}, as the
// general path would decode it.
struct FixedShapeLine {
  GloveSide side = GloveSide::Left;
  std::optional<double> seconds;
  std::array<FingerSample, 5> samples{};
  GloveImuDecode imu;
};

// The line when it has that shape and the general path would accept it with
// these values (its message type, side and IMU sample included); nullopt for
// anything else, which the general path then reads. No allocation, no
// exception.
[[nodiscard]] std::optional<FixedShapeLine> read_fixed_shape_line(std::string_view text) noexcept;

// Micro-metres to metres.
[[nodiscard]] std::array<double, 3> micrometres_to_metres(std::array<double, 3> p);
// w, x, y, z, in micro-units when any component exceeds 1.5; normalised, or
// nullopt when its norm is too small or not finite.
[[nodiscard]] std::optional<std::array<double, 4>> unit_quaternion(std::array<double, 4> components);

}  // namespace movra::decoder_detail
