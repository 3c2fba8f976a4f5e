#pragma once
// The samples of one capture stage: what a capture session collects, the
// capture store keeps and a calibrator reads. Plain values; copies are deep.

#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace movra::algorithms {

struct CaptureFrame {
  json::Value payload;  // the glove feature payload of one frame
  double timestamp = 0;

  // Numbers compare by kind too: 2 and 2.0 are different payloads.
  [[nodiscard]] bool same_as(const CaptureFrame& other) const;
};

struct CaptureStageSample {
  std::string stage_id;
  std::vector<CaptureFrame> frames;  // in capture order

  [[nodiscard]] bool same_as(const CaptureStageSample& other) const;
};

}  // namespace movra::algorithms
