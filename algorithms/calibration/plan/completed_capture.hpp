#pragma once
// A stand-in for the capture side's completed capture (the capture set a
// capture session saved with the prepared run it ran), holding exactly what
// calibration reads, until the capture store and session provide the real
// records. Same field names, so the switch is an include.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/sample/sample.hpp"

namespace movra::algorithms {

struct CaptureSetRequirement {
  std::string stage_id;
  std::uint64_t required_sample_count = 0;
  bool optional = false;
};

struct CaptureSet {
  std::string operator_id;
  std::string source_id;
  std::string side;
  double created_at = 0;
  std::vector<CaptureSetRequirement> requirements;
  std::vector<CaptureStageSample> stage_samples;
  std::optional<std::string> payload_sha256;
};

struct CompletedCapture {
  std::shared_ptr<const CaptureSet> capture_set;
  std::shared_ptr<const PreparedCaptureRun> run;
};

}  // namespace movra::algorithms
