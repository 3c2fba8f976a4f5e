#pragma once
// Reaches into a GloveFrameProcessor for tests: its sequence counters.

#include <cstdint>

#include "glove/frame_processor/frame_processor.hpp"

namespace movra {

struct GloveFrameProcessorTestAccess {
  // Sets a counter, e.g. to its end.
  static void set_sequences(GloveFrameProcessor& processor, std::uint64_t telemetry,
                            std::uint64_t imu) noexcept {
    processor.telemetry_sequence_ = telemetry;
    processor.imu_sequence_ = imu;
  }
};

}  // namespace movra
