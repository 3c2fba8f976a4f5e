// The feature error tables of the C interface.

#include "ffi-core/feature_error_mapping.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "core/errors/overloaded.hpp"
#include "ffi-core/runtime_error_mapping.hpp"

namespace movra::ffi {
namespace {

constexpr std::int32_t invalid_argument = to_c(FfiStatus::InvalidArgument);
constexpr std::int32_t internal = to_c(FfiStatus::Internal);
constexpr std::int32_t invalid_state = to_c(FfiStatus::InvalidState);
constexpr std::int32_t unavailable = to_c(FfiStatus::Unavailable);
constexpr std::int32_t rejected = to_c(FfiStatus::Rejected);
constexpr std::int32_t stale = to_c(FfiStatus::Stale);

constexpr std::string_view capture_session_workflow = "capture_session";
constexpr std::string_view capture_plan_workflow = "capture_plan";
constexpr std::string_view calibration_session_workflow = "calibration_session";

struct CodeAndStatus {
  std::string_view code;
  std::int32_t status;
};

struct ControlRow {
  std::int32_t number;
  std::int32_t status;
};

ControlRow control_row(const GloveControlError& error) {
  using E = GloveControlError;
  return std::visit(Overloaded{
                        [](const E::NotConnected&) {
                          return ControlRow{0, invalid_state};
                        },
                        [](const E::UnsupportedConnection&) {
                          return ControlRow{1, unavailable};
                        },
                        [](const E::DeviceBusy&) {
                          return ControlRow{2, rejected};
                        },
                        [](const E::InvalidLifecycleState&) {
                          return ControlRow{3, invalid_state};
                        },
                        [](const E::InvalidAuthorizationState&) {
                          return ControlRow{4, rejected};
                        },
                        [](const E::InvalidTicketLength&) {
                          return ControlRow{5, invalid_argument};
                        },
                        [](const E::InvalidSignatureLength&) {
                          return ControlRow{6, invalid_argument};
                        },
                        [](const E::CommandTimeout&) {
                          return ControlRow{7, rejected};
                        },
                        [](const E::FirstPoseTimeout&) {
                          return ControlRow{8, rejected};
                        },
                        [](const E::MalformedResponse&) {
                          return ControlRow{9, rejected};
                        },
                        [](const E::UnexpectedResponse&) {
                          return ControlRow{10, rejected};
                        },
                        [](const E::DeviceRejected&) {
                          return ControlRow{11, rejected};
                        },
                        [](const E::FactoryCalibrationStateMismatch&) {
                          return ControlRow{13, rejected};
                        },
                        [](const E::FactoryCalibrationStatusMismatch&) {
                          return ControlRow{13, rejected};
                        },
                        [](const E::FactoryCalibrationActive&) {
                          return ControlRow{14, invalid_state};
                        },
                        [](const E::SerialReadFailed&) {
                          return ControlRow{15, rejected};
                        },
                        [](const E::SerialWriteFailed&) {
                          return ControlRow{16, rejected};
                        },
                        [](const E::SerialDisconnected&) {
                          return ControlRow{17, rejected};
                        },
                    },
                    error.value());
}

CodeAndStatus capture_control_row(CaptureControlError::Kind kind) {
  using K = CaptureControlError::Kind;
  switch (kind) {
    case K::CaptureConflict:
      return {"capture_conflict", invalid_state};
    case K::StaleRequest:
      return {"stale_request", stale};
    case K::InvalidControl:
      return {"invalid_control", invalid_argument};
    case K::RequiredStage:
      return {"required_stage", invalid_argument};
    case K::UnknownStage:
      return {"unknown_stage", invalid_argument};
    case K::Persistence:
      return {"persistence", internal};
  }
  return {"unknown", internal};
}

std::string_view capture_plan_code(CapturePlanError::Kind kind) {
  using K = CapturePlanError::Kind;
  switch (kind) {
    case K::EmptyCandidates:
      return "empty_candidates";
    case K::InvalidPackageId:
      return "invalid_package_id";
    case K::PackageNotConfigured:
      return "package_not_configured";
    case K::PackageResolution:
      return "package_resolution";
    case K::InvalidPackageCapabilities:
      return "invalid_package_capabilities";
  }
  return "unknown";
}

CodeAndStatus calibration_start_row(CalibrationStartError::Kind kind) {
  using K = CalibrationStartError::Kind;
  switch (kind) {
    case K::CaptureIncomplete:
      return {"capture_incomplete", invalid_argument};
    case K::EmptyTargets:
      return {"empty_targets", invalid_argument};
    case K::DuplicateTarget:
      return {"duplicate_target", invalid_argument};
    case K::TargetNotPrepared:
      return {"target_not_prepared", invalid_argument};
    case K::CaptureMismatch:
      return {"capture_mismatch", invalid_argument};
    case K::SideMismatch:
      return {"side_mismatch", invalid_argument};
    case K::PackageMismatch:
      return {"package_mismatch", invalid_argument};
    case K::BoneConfigInvalidated:
      return {"bone_config_invalidated", invalid_argument};
    case K::MissingRequirements:
      return {"missing_requirements", invalid_argument};
    case K::StaticArtifact:
      return {"static_artifact", invalid_argument};
    case K::InvalidCalibrationRecord:
      return {"invalid_calibration_record", invalid_argument};
    case K::OrchestrationConflict:
      return {"orchestration_conflict", invalid_state};
  }
  return {"unknown", internal};
}

std::string_view calibration_job_code(CalibrationJobFailure::Kind kind) {
  using K = CalibrationJobFailure::Kind;
  switch (kind) {
    case K::CalibratorCreation:
      return "calibrator_creation";
    case K::Calibration:
      return "calibration";
    case K::Persistence:
      return "persistence";
    case K::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::int32_t package_status(AlgorithmPackageErrorKind kind) {
  using K = AlgorithmPackageErrorKind;
  switch (kind) {
    case K::InvalidRequest:
    case K::InvalidDomain:
    case K::InvalidInputDirectory:
    case K::NoPackagesFound:
    case K::InvalidArchive:
    case K::InvalidManifest:
    case K::IntegrityMismatch:
    case K::IncompatiblePackage:
    case K::ReleaseConflict:
    case K::PackageVersionNotInstalled:
    case K::NoStableCompatibleVersion:
      return invalid_argument;
    case K::PackageInUse:
    case K::StoreBusy:
      return invalid_state;
    case K::CatalogCorrupted:
    case K::CatalogInconsistent:
    case K::InsufficientDiskSpace:
    case K::IoError:
      return internal;
  }
  return internal;
}

FfiError external_input_error(ExternalInputError error) {
  using K = ExternalInputError::Kind;
  std::string message = error.message();
  switch (error.kind) {
    case K::InvalidFrame:
      return FfiError::invalid_argument(std::move(message));
    case K::NotReady:
      return FfiError::invalid_state(std::move(message));
    case K::Unavailable:
      return FfiError::unavailable(std::move(message));
    case K::Other:
      return FfiError::internal(std::move(message));
  }
  return FfiError::internal(std::move(message));
}

FfiError capture_plan_error(CapturePlanError error) {
  return workflow_error(std::string(capture_plan_workflow), std::string(capture_plan_code(error.kind)),
                        invalid_argument, error.message());
}

FfiError calibration_start_error(CalibrationStartError error) {
  const CodeAndStatus row = calibration_start_row(error.kind);
  return workflow_error(std::string(calibration_session_workflow), std::string(row.code), row.status,
                        error.message(), std::move(error.missing_requirements));
}

}  // namespace

FfiError workflow_error(std::string workflow, std::string code, std::int32_t status, std::string message,
                        std::vector<MissingRequirement> missing_requirements) {
  return FfiError::Workflow{
      .message = std::move(message),
      .workflow = std::move(workflow),
      .code = std::move(code),
      .missing_requirements = std::move(missing_requirements),
      .status = status,
  };
}

FfiError glove_control_error(GloveControlError error) {
  const ControlRow row = control_row(error);
  std::optional<std::string> command;
  std::optional<std::string> device_code;
  if (const auto* refused = error.get_if<GloveControlError::DeviceRejected>()) {
    command = std::string(wire_name(refused->command));
    device_code = refused->code;
  }
  return FfiError::GloveControl{
      .message = error.message(),
      .error_number = row.number,
      .command = std::move(command),
      .device_code = std::move(device_code),
      .status = row.status,
  };
}

FfiError capture_workflow_error(CaptureControlError error) {
  const CodeAndStatus row = capture_control_row(error.kind);
  return workflow_error(std::string(capture_session_workflow), std::string(row.code), row.status,
                        error.message());
}

FfiError calibration_workflow_error(CalibrationJobFailure error) {
  return workflow_error(std::string(calibration_session_workflow),
                        std::string(calibration_job_code(error.kind)), internal, error.message());
}

FfiError algorithm_package_error(AlgorithmPackageError error) {
  return FfiError::AlgorithmPackage{
      .message = error.message(),
      .code = std::string(as_str(error.kind)),
      .source_file = std::move(error.source_file),
      .status = package_status(error.kind),
  };
}

FfiError map_feature_error(GloveApiError error) {
  using E = GloveApiError;
  std::string message = error.message();
  return std::visit(
      Overloaded{
          [](E::Runtime& e) { return map_runtime_error(e.error); },
          [&](E::DeviceNotFound& e) -> FfiError {
            return FfiError::NotFound{
                .message = std::move(message),
                .selector_kind = "source",
                .candidates = {},
                .selector_value = e.source.text(),
            };
          },
          [&](E::CapabilityUnsupported&) { return FfiError::unavailable(std::move(message)); },
          [&](E::CapabilityUnavailable& e) {
            if (e.capability == serial_control_capability) {
              return glove_control_error(GloveControlError::NotConnected{});
            }
            return FfiError::unavailable(std::move(message));
          },
          [&](E::Message&) { return FfiError::internal(std::move(message)); },
          [](E::RuntimeOperation& e) { return map_runtime_operation_error(e.error); },
          [](E::ExternalInput& e) { return external_input_error(std::move(e.error)); },
          [&](E::Skeleton&) { return FfiError::unavailable(std::move(message)); },
          [](E::CaptureWorkflow& e) {
            return std::visit(
                Overloaded{
                    [](CapturePlanError& plan) { return capture_plan_error(std::move(plan)); },
                    [](CaptureControlError& control) { return capture_workflow_error(std::move(control)); },
                },
                e.error);
          },
          [](E::CalibrationWorkflow& e) { return calibration_start_error(std::move(e.error)); },
          [&](E::CaptureSideMismatch&) {
            return workflow_error(std::string(capture_session_workflow), "side_mismatch", invalid_argument,
                                  std::move(message));
          },
          [](E::Control& e) { return glove_control_error(std::move(e.error)); },
      },
      error.value());
}

}  // namespace movra::ffi
