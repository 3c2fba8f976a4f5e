// The feature error tables of the C interface.

#include "ffi-core/feature_error_mapping.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "core/errors/overloaded.hpp"
#include "core/errors/refusal.hpp"
#include "core/text/debug_quote.hpp"
#include "ffi-core/runtime_error_mapping.hpp"

namespace movra::ffi {
namespace {

// Sorts feature failures into FfiError values in two layers: small switch tables turn a kind into
// a code string and a status, and the mappers around them join that row to the error's text and
// structured fields. map_glove_workflow_error takes the widest input and hands its glove
// alternative to map_feature_error, which passes runtime, control and external input errors on to
// mappers of their own. The workflow mappers all end in workflow_error. No mutable state is
// shared, so the functions can be called in any order.
constexpr std::int32_t kInvalidArgument = to_c(FfiStatus::InvalidArgument);
constexpr std::int32_t kInternal = to_c(FfiStatus::Internal);
constexpr std::int32_t kInvalidState = to_c(FfiStatus::InvalidState);
constexpr std::int32_t kUnavailable = to_c(FfiStatus::Unavailable);
constexpr std::int32_t kRejected = to_c(FfiStatus::Rejected);
constexpr std::int32_t kStale = to_c(FfiStatus::Stale);

// The workflow name is half of what identifies a failure, since codes repeat between workflows:
// "side_mismatch" and "persistence" each occur under both "capture_session" and
// "calibration_session".
constexpr std::string_view kCaptureSessionWorkflow = "capture_session";
constexpr std::string_view kCapturePlanWorkflow = "capture_plan";
constexpr std::string_view kCalibrationSessionWorkflow = "calibration_session";

// The code is a view of a string literal in every row below, so it stays valid after the table
// function returns; callers copy it into the string the error owns.
struct CodeAndStatus {
  std::string_view code;
  std::int32_t status;
};

// The status of each control error; its kind number is the error's own.
std::int32_t control_status(const GloveControlError& error) {
  using E = GloveControlError;
  // An alternative with a lambda of its own takes that one, because a non-template overload beats
  // the generic one on an equal match. DeviceRejected has none and so gets kRejected. An
  // alternative added later lands there too, without a compile error, so decide its status here
  // deliberately.
  return std::visit(Overloaded{
                        [](const E::NotConnected&) { return kInvalidState; },
                        [](const E::UnsupportedConnection&) { return kUnavailable; },
                        [](const E::InvalidLifecycleState&) { return kInvalidState; },
                        [](const E::InvalidTicketLength&) { return kInvalidArgument; },
                        [](const E::InvalidSignatureLength&) { return kInvalidArgument; },
                        [](const E::FactoryCalibrationActive&) { return kInvalidState; },
                        // Busy, authorization state, time-outs, replies,
                        // rejections, mismatches and the transport.
                        [](const auto&) { return kRejected; },
                    },
                    error.value());
}

CodeAndStatus capture_control_row(CaptureSessionError::Kind kind) {
  using K = CaptureSessionError::Kind;
  // Without a default label the compiler can warn about an enumerator that has no row. Code and
  // status sit in one row so that they cannot drift apart: StaleRequest gives "stale_request" with
  // kStale, while Persistence, which is no mistake of the caller, gives kInternal.
  switch (kind) {
    case K::CaptureConflict:
      return {"capture_conflict", kInvalidState};
    case K::StaleRequest:
      return {"stale_request", kStale};
    case K::InvalidControl:
      return {"invalid_control", kInvalidArgument};
    case K::RequiredStage:
      return {"required_stage", kInvalidArgument};
    case K::UnknownStage:
      return {"unknown_stage", kInvalidArgument};
    case K::Persistence:
      return {"persistence", kInternal};
  }
  return {"unknown", kInternal};
}

// Returns a code without a status because capture_plan_error gives every plan failure
// kInvalidArgument, even an unknown one.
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
      return {"capture_incomplete", kInvalidArgument};
    case K::EmptyTargets:
      return {"empty_targets", kInvalidArgument};
    case K::DuplicateTarget:
      return {"duplicate_target", kInvalidArgument};
    case K::TargetNotPrepared:
      return {"target_not_prepared", kInvalidArgument};
    case K::CaptureMismatch:
      return {"capture_mismatch", kInvalidArgument};
    case K::SideMismatch:
      return {"side_mismatch", kInvalidArgument};
    case K::PackageMismatch:
      return {"package_mismatch", kInvalidArgument};
    case K::BoneConfigInvalidated:
      return {"bone_config_invalidated", kInvalidArgument};
    case K::MissingRequirements:
      return {"missing_requirements", kInvalidArgument};
    case K::StaticArtifact:
      return {"static_artifact", kInvalidArgument};
    case K::InvalidCalibrationRecord:
      return {"invalid_calibration_record", kInvalidArgument};
    // The one listed kind that depends on what else is going on and not on the request's content,
    // hence kInvalidState where the other rows say kInvalidArgument.
    case K::OrchestrationConflict:
      return {"orchestration_conflict", kInvalidState};
  }
  return {"unknown", kInternal};
}

// An activation failure has no code of its own at the interface.
std::string_view calibration_job_code(algorithms::CalibrationJobFailureCode code) {
  using C = algorithms::CalibrationJobFailureCode;
  switch (code) {
    case C::CalibratorCreation:
      return "calibrator_creation";
    case C::Calibration:
      return "calibration";
    case C::Persistence:
      return "persistence";
    // Listed although it equals the fallback, which keeps the switch complete. An application
    // cannot tell an activation failure from an unrecognised one by code; only the message can
    // differ.
    case C::Activation:
      return "unknown";
  }
  return "unknown";
}

std::int32_t package_status(AlgorithmPackageErrorKind kind) {
  using K = AlgorithmPackageErrorKind;
  // Kinds are grouped by status through stacked labels, so moving a label changes the number an
  // application receives. For example, StoreBusy shares the return of PackageInUse and yields
  // kInvalidState.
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
      return kInvalidArgument;
    case K::PackageInUse:
    case K::StoreBusy:
      return kInvalidState;
    case K::CatalogCorrupted:
    case K::CatalogInconsistent:
    case K::InsufficientDiskSpace:
    case K::IoError:
      return kInternal;
  }
  // A value that matches no label is reported as an internal failure and not blamed on the
  // caller's arguments.
  return kInternal;
}

FfiError external_input_error(ExternalInputError error) {
  using K = ExternalInputError::Kind;
  // The text is taken once, and the kind then decides only which FfiError alternative carries it.
  // Each branch may move the string because exactly one return runs.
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
  return workflow_error(std::string(kCapturePlanWorkflow), std::string(capture_plan_code(error.kind)),
                        kInvalidArgument, error.message());
}

FfiError calibration_start_error(CalibrationStartError error) {
  const CodeAndStatus row = calibration_start_row(error.kind);
  // The requirements are passed on for whatever kind the error has, not just MissingRequirements,
  // so an application may find the list filled or empty under any code. The other workflow mappers
  // here leave it empty by default.
  return workflow_error(std::string(kCalibrationSessionWorkflow), std::string(row.code), row.status,
                        error.message(), std::move(error.missing_requirements));
}

}  // namespace

FfiError workflow_error(std::string workflow, std::string code, std::int32_t status, std::string message,
                        std::vector<MissingRequirement> missing_requirements) {
  // The result converts to FfiError through its converting constructor. Status and code are stored
  // as given, with no check that they belong together, so each caller must supply a matching pair.
  return FfiError::Workflow{
      .message = std::move(message),
      .workflow = std::move(workflow),
      .code = std::move(code),
      .missing_requirements = std::move(missing_requirements),
      .status = status,
  };
}

FfiError glove_control_error(GloveControlError error) {
  std::optional<std::string> command;
  // The name is copied into a string of its own, so the result does not depend on the error
  // parameter, which ends with this call. With no rejected command the field stays empty.
  if (auto name = error.rejected_command_name()) command = std::string(*name);
  std::optional<std::string> device_code;
  // Only DeviceRejected supplies a device code; for every other control error the optional stays
  // empty, which is different from an empty code string.
  if (const auto* refused = error.get_if<GloveControlError::DeviceRejected>()) device_code = refused->code;
  // The error number and the status are independent: the number is the error's own kind, while
  // control_status groups many kinds under one status. Two kinds that both give kRejected can
  // still be told apart by number.
  return FfiError::GloveControl{
      .message = error.message(),
      .error_number = error.kind(),
      .command = std::move(command),
      .device_code = std::move(device_code),
      .status = control_status(error),
  };
}

FfiError capture_workflow_error(CaptureSessionError error) {
  const CodeAndStatus row = capture_control_row(error.kind);
  return workflow_error(std::string(kCaptureSessionWorkflow), std::string(row.code), row.status,
                        error.message());
}

FfiError calibration_workflow_error(CalibrationJobFailure error) {
  // The status is kInternal for every job failure, so only the code and the message tell them
  // apart.
  return workflow_error(std::string(kCalibrationSessionWorkflow),
                        std::string(calibration_job_code(error.code)), kInternal, std::move(error.message));
}

FfiError algorithm_package_error(const AlgorithmPackageError& error) {
  // Read once and used for both the code and the status, so the two describe the same kind. The
  // code text comes from packages::as_str, not from the to_text function for the same enum, so a
  // change to to_text does not reach applications.
  const AlgorithmPackageErrorKind kind = error.kind();
  return FfiError::AlgorithmPackage{
      .message = error.message(),
      .code = std::string(packages::as_str(kind)),
      .source_file = error.source_file(),
      .status = package_status(kind),
      .details = error.details(),
  };
}

FfiError source_not_found(std::string message, const SourceId& source, std::span<const SourceId> known) {
  std::vector<std::string> candidates;
  candidates.reserve(known.size());
  // Each name is escaped and bounded before listed_candidates sees the list, and the selector
  // value below gets the same treatment, so both appear in the same form. The message is passed on
  // exactly as the caller wrote it.
  for (const SourceId& id : known) candidates.push_back(bounded_escaped(id.text()));
  return FfiError::NotFound{.message = std::move(message),
                            .selector_kind = "source",
                            .candidates = listed_candidates(std::move(candidates)),
                            .selector_value = bounded_escaped(source.text())};
}

FfiError map_feature_error(GloveApiError error) {
  using E = GloveApiError;
  // Built before the visit because the branches get mutable references and may move parts out of
  // the error. The lambdas that need the text capture it by reference, and at most one of them
  // runs, so it is moved at most once.
  std::string message = error.message();
  // There is no generic lambda here, unlike in control_status: a new GloveApiError alternative
  // does not compile until it gets a mapping.
  return std::visit(Overloaded{
                        [](E::Runtime& e) { return map_runtime_error(e.error); },
                        [&](E::DeviceNotFound& e) -> FfiError {
                          return source_not_found(std::move(message), e.source, e.known);
                        },
                        // Both capability failures read the same at the interface.
                        [](E::CapabilityUnsupported& e) {
                          // The text is composed here and not taken from the error's own message,
                          // with the source name escaped and bounded first.
                          return FfiError::unavailable(e.capability + " for " +
                                                       bounded_escaped(e.source.text()) + " is unavailable");
                        },
                        [&](E::CapabilityUnavailable& e) {
                          // A missing serial control capability is reported as a control error, so
                          // the application gets a GloveControl with the number of NotConnected
                          // and kInvalidState instead of kUnavailable. The error's own message is
                          // dropped in favour of the NotConnected text.
                          if (e.capability == kSerialControlCapability) {
                            return glove_control_error(GloveControlError::NotConnected{});
                          }
                          return FfiError::unavailable(std::move(message));
                        },
                        [&](E::Internal&) { return FfiError::internal(std::move(message)); },
                        [](E::RuntimeOperation& e) { return map_runtime_operation_error(e.error); },
                        [](E::ExternalInput& e) { return external_input_error(std::move(e.error)); },
                        [&](E::Skeleton&) { return FfiError::unavailable(std::move(message)); },
                        [&](E::CaptureSideMismatch&) {
                          // This mismatch arrives as a glove error and not as a
                          // CaptureSessionError, so its code is written here and has no row in
                          // capture_control_row.
                          return workflow_error(std::string(kCaptureSessionWorkflow), "side_mismatch",
                                                kInvalidArgument, std::move(message));
                        },
                        [](E::Control& e) { return glove_control_error(std::move(e.error)); },
                    },
                    error.value());
}

FfiError map_glove_workflow_error(GloveWorkflowError error) {
  // The variant is owned by this call, so each branch may move its error out. A glove error
  // holding a Control, for instance, goes through map_feature_error to glove_control_error and
  // comes out as a GloveControl, not as a Workflow.
  return std::visit(
      Overloaded{
          [](GloveApiError& glove) { return map_feature_error(std::move(glove)); },
          [](CapturePlanError& plan) { return capture_plan_error(std::move(plan)); },
          [](CaptureSessionError& control) { return capture_workflow_error(std::move(control)); },
          [](CalibrationStartError& start) { return calibration_start_error(std::move(start)); },
      },
      error);
}

}  // namespace movra::ffi
