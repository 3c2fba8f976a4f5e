#pragma once
// The errors of the capture workflow as values: a message and a kind whose
// name is the code the interface layer reports. The kinds keep their order.

#include <cstdint>
#include <string>
#include <string_view>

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

// "empty_candidates", "invalid_package_id", "package_not_configured",
// "package_resolution", "invalid_package_capabilities".
[[nodiscard]] std::string_view code_name(CapturePlanError::Kind kind) noexcept;

}  // namespace movra::algorithms
