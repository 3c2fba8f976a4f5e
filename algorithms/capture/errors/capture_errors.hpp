#pragma once
// The errors of the capture workflow as values: a message and a kind, which
// the interface layer's one table (ffi-core/feature_error_mapping.cpp) turns
// into the code it reports. The kinds keep their order.

#include <cstdint>
#include <string>

namespace movra::algorithms {

// A refused capture plan (workflow "capture_plan").
struct CapturePlanError {
  enum class Kind : std::uint8_t {
    EmptyCandidates = 0,
    InvalidPackageId = 1,
    PackageNotConfigured = 2,
    PackageResolution = 3,
    InvalidPackageCapabilities = 4,  // reserved: no planning step raises it
  };
  std::string text;
  Kind kind = Kind::EmptyCandidates;

  [[nodiscard]] std::string message() const { return text; }
  bool operator==(const CapturePlanError&) const = default;
};

// A refused capture session action (workflow "capture_session").
struct CaptureSessionError {
  enum class Kind : std::uint8_t {
    CaptureConflict = 0,
    StaleRequest = 1,
    InvalidControl = 2,
    RequiredStage = 3,
    UnknownStage = 4,
    Persistence = 5,
  };
  std::string text;
  Kind kind = Kind::InvalidControl;

  [[nodiscard]] std::string message() const { return text; }
  bool operator==(const CaptureSessionError&) const = default;
};

}  // namespace movra::algorithms
