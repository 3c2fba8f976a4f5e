/*
 * Turns finger strengths into serial text: a request is folded into an earlier state, and a whole
 * state goes out through the endpoint as a group of five lines. Both steps treat an absent finger
 * as strength 0, so a merged map can be handed straight to the writer. Nothing is kept between
 * calls; the caller owns the state.
 */
#include "glove/serial/direct/broker/haptics.hpp"

#include "glove/serial/direct/broker/transport_trace.hpp"

namespace movra {

std::string haptic_line(int finger_number, std::int32_t strength) {
  return "haptic f" + std::to_string(finger_number) + " " + std::to_string(strength) + "\n";
}

HapticsStrengths merge_haptics_state(const HapticsStrengths* previous, const HapticsStrengths& request) {
  HapticsStrengths merged = previous ? *previous : HapticsStrengths{};
  for (const auto& [finger, strength] : request) {
    if (strength != 0) {
      merged[finger] = strength;
    } else {
      // Zeros are erased, not stored: {index: 7, thumb: 5} with request {ring: 3, thumb: 0} gives
      // {index: 7, ring: 3}.
      merged.erase(finger);
    }
  }
  return merged;
}

HapticsWriteOutcome write_haptics_lines(SerialEndpoint& endpoint, const HapticsStrengths* strengths,
                                        std::chrono::steady_clock::time_point deadline,
                                        DirectTransportTrace* trace) {
  for (int index = 0; index < 5; ++index) {
    if (std::chrono::steady_clock::now() >= deadline) {
      DeviceRuntimeError late{std::string(kHapticsAckTimeoutDetail)};
      // With index 2, f1 and f2 have already gone out, so the glove holds a partly written state.
      if (index == 0) return {HapticsWriteOutcome::NothingWritten{std::move(late)}};
      return {HapticsWriteOutcome::Interrupted{std::move(late)}};
    }
    std::int32_t strength = 0;
    if (strengths) {
      auto found = strengths->find(std::string(haptics_fingers[index]));
      if (found != strengths->end()) strength = found->second;
    }
    const std::string line = haptic_line(index + 1, strength);
    auto written = endpoint.write(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    // A failed write is Interrupted even for the first line; NothingWritten is kept for the
    // deadline.
    if (!written) {
      if (trace) trace->record_write_failed(line, written.error().message(), false);
      return {HapticsWriteOutcome::Interrupted{std::move(written.error())}};
    }
    if (trace) trace->record_write(line, false);
  }
  return {HapticsWriteOutcome::AllWritten{}};
}

}  // namespace movra
