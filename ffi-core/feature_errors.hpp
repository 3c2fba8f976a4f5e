#pragma once
// The errors of the glove, capture, calibration and package store features
// as the C interface receives them. They are declared here, below every
// feature, so that the one table turning them into C statuses and details can
// be written and checked once; each feature raises these same types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error_base.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/sdk_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "ffi-core/ffi_error.hpp"
#include "glove/external/input_error.hpp"
#include "glove/serial/direct/control/control_error.hpp"

namespace movra {

// An error of a capture session action. Kinds in their fixed order.
struct CaptureControlError {
  enum class Kind : std::uint8_t {
    CaptureConflict,
    StaleRequest,
    InvalidControl,
    RequiredStage,
    UnknownStage,
    Persistence,
  };
  std::string text;
  Kind kind = Kind::InvalidControl;
  [[nodiscard]] std::string message() const { return text; }
};

// An error of preparing a capture plan. Kinds in their fixed order.
struct CapturePlanError {
  enum class Kind : std::uint8_t {
    EmptyCandidates,
    InvalidPackageId,
    PackageNotConfigured,
    PackageResolution,
    InvalidPackageCapabilities,
  };
  std::string text;
  Kind kind = Kind::EmptyCandidates;
  [[nodiscard]] std::string message() const { return text; }
};

// A calibration job's failure as a session result reports it.
struct CalibrationJobFailure {
  enum class Kind : std::uint8_t { CalibratorCreation, Calibration, Persistence, Unknown };
  std::string text;
  Kind kind = Kind::Unknown;
  [[nodiscard]] std::string message() const { return text; }
};

// An error of starting a calibration session. The missing requirements are
// filled for MissingRequirements only, one per lacking stage.
struct CalibrationStartError {
  enum class Kind : std::uint8_t {
    CaptureIncomplete,
    EmptyTargets,
    DuplicateTarget,
    TargetNotPrepared,
    CaptureMismatch,
    SideMismatch,
    PackageMismatch,
    BoneConfigInvalidated,
    MissingRequirements,
    StaticArtifact,
    InvalidCalibrationRecord,
    OrchestrationConflict,
  };
  std::string text;
  std::vector<ffi::MissingRequirement> missing_requirements;
  Kind kind = Kind::CaptureIncomplete;
  [[nodiscard]] std::string message() const { return text; }
};

enum class AlgorithmPackageErrorKind : std::uint8_t {
  InvalidRequest,
  InvalidDomain,
  InvalidInputDirectory,
  NoPackagesFound,
  InvalidArchive,
  InvalidManifest,
  IntegrityMismatch,
  IncompatiblePackage,
  ReleaseConflict,
  PackageVersionNotInstalled,
  PackageInUse,
  StoreBusy,
  CatalogCorrupted,
  CatalogInconsistent,
  InsufficientDiskSpace,
  IoError,
  NoStableCompatibleVersion,
};

// The kind's name, as the enumerator is spelled ("InvalidRequest", ...).
[[nodiscard]] std::string_view to_text(AlgorithmPackageErrorKind kind) noexcept;

// An error of the algorithm package store.
struct AlgorithmPackageError {
  std::string text;
  std::optional<std::string> source_file;  // the input archive's file name
  AlgorithmPackageErrorKind kind = AlgorithmPackageErrorKind::InvalidRequest;
  [[nodiscard]] std::string message() const { return text; }
};

// The error of the glove operations and glove workflow features.
class GloveApiError {
 public:
  struct Runtime {
    SdkRuntimeError error;
  };
  struct DeviceNotFound {
    SourceId source;
  };
  struct CapabilityUnsupported {
    SourceId source;
    std::string capability;
  };
  // The capability "serial control" stands for the glove's control plane
  // and maps as a glove control error.
  struct CapabilityUnavailable {
    SourceId source;
    std::string capability;
  };
  struct Message {
    std::string text;
  };
  struct RuntimeOperation {
    RuntimeOperationError error;
  };
  struct ExternalInput {
    ExternalInputError error;
  };
  struct Skeleton {
    std::string text;
  };
  struct CaptureWorkflow {
    std::variant<CapturePlanError, CaptureControlError> error;
  };
  struct CalibrationWorkflow {
    CalibrationStartError error;
  };
  struct CaptureSideMismatch {
    std::string requested;
    std::optional<std::string> glove_side;
  };
  struct Control {
    GloveControlError error;
  };

  using Variant = std::variant<Runtime, DeviceNotFound, CapabilityUnsupported, CapabilityUnavailable, Message,
                               RuntimeOperation, ExternalInput, Skeleton, CaptureWorkflow,
                               CalibrationWorkflow, CaptureSideMismatch, Control>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, GloveApiError>)
  GloveApiError(V&& value) : value_(std::forward<V>(value)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] Variant& value() noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string message() const;

 private:
  Variant value_;
};

// The capability text that CapabilityUnavailable tells apart.
inline constexpr std::string_view kSerialControlCapability = "serial control";

}  // namespace movra
