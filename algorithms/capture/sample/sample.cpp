/*
 * Compares captured frames and stage samples by value, a stage through its frames in order, so
 * equal frames in another order make different samples.
 */
#include "algorithms/capture/sample/sample.hpp"

#include <algorithm>

namespace movra::algorithms {

bool CaptureFrame::same_as(const CaptureFrame& other) const {
  return timestamp == other.timestamp && json::strict_equal(payload, other.payload);
}

bool CaptureStageSample::same_as(const CaptureStageSample& other) const {
  return stage_id == other.stage_id &&
         std::ranges::equal(frames, other.frames, [](const auto& a, const auto& b) { return a.same_as(b); });
}

}  // namespace movra::algorithms
