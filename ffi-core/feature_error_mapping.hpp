#pragma once
// How the glove, capture, calibration and package store features' errors
// reach the C interface: one FfiError each, with the status, message and
// structured details an application reads back. Every glove feature error
// passes through map_feature_error; the session and package exports call the
// narrower mappings directly. None of them fails.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ffi-core/feature_errors.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

[[nodiscard]] FfiError map_feature_error(GloveApiError error);

// NotFound of a source the instance does not have: `message`, the source
// and, as the candidates, the instance's sources `known` (bounded).
[[nodiscard]] FfiError source_not_found(std::string message, const SourceId& source,
                                        std::span<const SourceId> known);

// A glove error as map_feature_error maps it; a capture plan error as
// workflow "capture_plan", a capture session error as capture_workflow_error
// and a calibration start error as workflow "calibration_session", each
// with the code and status of its kind.
[[nodiscard]] FfiError map_glove_workflow_error(GloveWorkflowError error);

// GloveControl with the control error's text, its number and status, and
// the refused command and device code of a DeviceRejected.
[[nodiscard]] FfiError glove_control_error(GloveControlError error);

// Workflow "capture_session", code and status by the control error's kind.
[[nodiscard]] FfiError capture_workflow_error(CaptureSessionError error);

// Workflow "calibration_session", code by the failure's kind, status 5.
[[nodiscard]] FfiError calibration_workflow_error(CalibrationJobFailure error);

[[nodiscard]] FfiError workflow_error(std::string workflow, std::string code, std::int32_t status,
                                      std::string message,
                                      std::vector<MissingRequirement> missing_requirements = {});

// AlgorithmPackage with the store error's text, its kind's name as code, its
// source file, and the status by kind: 6 for PackageInUse and StoreBusy, 5
// for the catalog, disk space and I/O kinds, 1 for every other.
[[nodiscard]] FfiError algorithm_package_error(const AlgorithmPackageError& error);

}  // namespace movra::ffi
