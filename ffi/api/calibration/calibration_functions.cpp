// The calibration session functions: a calibration session started from a
// completed capture session for the glove outputs the caller names, its
// snapshot, cancel, result, wait and handles. The sessions belong to the
// instance's calibration session service; this layer decodes the records,
// matches each requested output against the capture's targets by name, calls
// the service with the runtime lock held, and holds each session behind
// workflow object handles.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/capture/session/session.hpp"
#include "algorithms/services/calibration_services.hpp"
#include "core/json/writer.hpp"
#include "core/registry/kinds.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/robot_system.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi-core/workflow_registry.hpp"
#include "ffi/api/glove/selection.hpp"
#include "ffi/api/glove/serial_control.hpp"
#include "ffi/api/workflow_handles.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using algorithms::CalibrationSession;
using algorithms::CaptureSession;

// Lets C callers start a calibration from a finished capture and then follow it by handle.
// Starting runs in stages: find the capture, match the requested targets, have the service create
// a session, register that session for a handle. The later calls that read or cancel a session
// look it up by SDK and kind, and keep a shared reference while they use it. Helpers return
// std::expected, and the exports run their bodies inside ffi_call_boundary. The asserts here stop
// the build if the C record's layout moves away from the size and offsets this code reads.
static_assert(sizeof(movra_calibration_start_args) == min_size::kCalibrationStartArgs);
static_assert(offsetof(movra_calibration_start_args, targets) == 8);
static_assert(offsetof(movra_calibration_start_args, target_count) == 16);

// Elements are read at this stride whatever their own struct_size says.
constexpr std::size_t kCalibrationTargetStride = 24;
// Each element is copied whole into a selector, so the struct and the stride must have the same
// size.
static_assert(sizeof(movra_glove_output_selector) == kCalibrationTargetStride);
// The matched list is reserved up to this many entries and grows past it,
// so a caller's count never sizes an allocation on its own.
constexpr std::size_t kCalibrationTargetReserve = 16;

// Has to be spelled as workflow_kind_from_name expects; another spelling is an internal error in
// the registry, not a refused handle.
constexpr std::string_view kCalibrationSessionKindName = "calibration_session";
constexpr std::string_view kCalibrationWorkflowCapability = "calibration session workflow";
constexpr std::string_view kCalibrationSnapshotLabel = "calibration session snapshot";
constexpr std::string_view kCalibrationResultLabel = "calibration session result";
// Shared by the two completeness checks on the start path, which wrap it in different error types.
constexpr std::string_view kCaptureIncompleteText = "capture session must complete before calibration starts";

// The capture targets' labels in their order: the name, or "<unnamed>".
std::vector<std::string> calibration_target_candidates(const std::vector<TargetId>& targets) {
  std::vector<std::string> labels;
  labels.reserve(targets.size());
  for (const TargetId& target : targets) labels.push_back(output_name_label(target.name()));
  return labels;
}

// The one capture target whose name is the selector's (or, without a name,
// the one without a name); type and side take no part.
std::expected<TargetId, FfiError> match_calibration_target(const std::vector<TargetId>& capture_targets,
                                                           std::optional<std::string_view> name) {
  // Every match is collected instead of stopping at the first, since a second match has to be
  // reported as ambiguous. The pointers refer into capture_targets and do not leave this function.
  std::vector<const TargetId*> found;
  for (const TargetId& target : capture_targets) {
    const std::optional<std::string>& own = target.name();
    // A selector named "left" matches only a target that has the name "left". A selector without a
    // name matches only targets without one, so two unnamed targets make it ambiguous.
    const bool same = name ? (own && *own == *name) : !own.has_value();
    if (same) found.push_back(&target);
  }
  if (found.size() == 1) return *found.front();
  // Here the count is 0 or at least 2, and this flag picks between the two error texts. Both list
  // the capture's labels so that the caller can see what could be chosen.
  const bool none = found.empty();
  return std::unexpected(selection_error(none,
                                         none ? "calibration target is not part of the completed capture"
                                              : "calibration target selection is ambiguous",
                                         "name", name, calibration_target_candidates(capture_targets)));
}

// The record's header, the array's byte length against the ABI maximum
// (before anything is reserved), the pointer, then each element decoded and
// matched in array order.
std::expected<std::vector<TargetId>, FfiError> decode_calibration_targets(
    const movra_calibration_start_args* raw, const algorithms::CompletedCapture& capture) {
  // The record is loaded only after this check has accepted it.
  if (auto checked = check_record(raw, "calibration start args", min_size::kCalibrationStartArgs); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Works on a local copy, so the count that is checked is also the count the loop uses.
  const movra_calibration_start_args args = load_record(*raw);
  // Dividing the limit avoids multiplying a caller's count, which could overflow. A count that
  // passes keeps count * 24 at or below kAbiLengthTopBit - 1, so the offsets in the loop cannot
  // wrap either.
  if (args.target_count > (kAbiLengthTopBit - 1) / kCalibrationTargetStride) {
    return std::unexpected(FfiError::invalid_argument("data length exceeds ABI maximum"));
  }
  // A null array is accepted with a count of 0: the loop does not run and an empty list is
  // returned, which the service then receives.
  if (args.target_count > 0 && args.targets == nullptr) {
    return std::unexpected(FfiError::invalid_argument("calibration targets are null"));
  }
  std::vector<TargetId> matched;
  // A count of 3 reserves 3 entries and a count of 1000 reserves 16; beyond that the vector grows
  // only as elements really match.
  matched.reserve(std::min(args.target_count, kCalibrationTargetReserve));
  const auto* bytes = reinterpret_cast<const unsigned char*>(args.targets);
  // Borrowed from the capture, which the caller must keep alive during this call.
  const std::vector<TargetId>& capture_targets = capture.run->targets;
  for (std::size_t k = 0; k < args.target_count; ++k) {
    movra_glove_output_selector element;
    // Copying bytes puts no alignment demand on the caller's array. Element 2 is read from byte
    // 48.
    std::memcpy(&element, bytes + k * kCalibrationTargetStride, kCalibrationTargetStride);
    auto name = decode_glove_output_selector(&element);
    if (!name) return std::unexpected(std::move(name).error());
    auto target = match_calibration_target(capture_targets, *name);
    if (!target) return std::unexpected(std::move(target).error());
    // Results follow the array's order, and a name given twice adds its target twice. The first
    // element that fails to decode or match ends the call, and the targets matched so far are
    // discarded.
    matched.push_back(std::move(*target));
  }
  return matched;
}

// Finds the service and starts the session under a single hold of the runtime lock. The source
// text is needed only for the error when no usable service is registered.
std::expected<std::shared_ptr<CalibrationSession>, GloveWorkflowError> start_calibration_through_service(
    SdkRuntime& runtime, const std::string& source,
    std::shared_ptr<const algorithms::CompletedCapture> capture, std::vector<TargetId> targets) {
  // The guard lives until the function returns, so the registrations are read and
  // start_calibration runs with the lock held.
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(glove_runtime_error(std::move(guard).error()));
  auto services = guard->system().service_registry().registrations<CalibrationSessionServiceKind>("default");
  // Exactly one non-null registration under "default" is usable. None, two or more, or a null one
  // all end as the unsupported capability error.
  if (services.size() != 1 || services.front().value == nullptr) {
    // That error carries a SourceId, so the text must first pass its validation; text that fails
    // it is reported as an internal error instead.
    auto id = SourceId::create(source);
    if (!id) return std::unexpected(GloveApiError::Internal{"capture source id is invalid: " + source});
    return std::unexpected(
        GloveApiError::CapabilityUnsupported{std::move(*id), std::string(kCalibrationWorkflowCapability)});
  }
  auto session = services.front().value->start_calibration(std::move(capture), std::move(targets));
  if (!session) return std::unexpected(std::move(session).error());
  return std::move(*session);
}

// The glove runtime open and the domain checked again, the completed capture
// taken again, then the service.
std::expected<std::shared_ptr<CalibrationSession>, FfiError> glove_start_calibration_feature(
    SdkHandle sdk, CaptureSession& capture_session, std::vector<TargetId> targets) {
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::unexpected(std::move(instance).error());
  const std::shared_ptr<SdkRuntime>& runtime = (*instance)->body().shared_runtime();
  // Only success matters here: the returned value is dropped at the end of the if statement.
  if (auto gloves = GloveRuntime::open(runtime); !gloves) {
    return std::unexpected(map_feature_error(std::move(gloves).error()));
  }
  // Tested before the capture is looked at, so a closed domain is reported ahead of an incomplete
  // capture.
  if (auto open = GloveRuntime::check_open(*runtime); !open) {
    return std::unexpected(map_feature_error(std::move(open).error()));
  }
  // The service gets the capture taken here, not the one the export decoded the targets against,
  // so the null test has to be repeated.
  auto completed = capture_session.completed_capture();
  if (completed == nullptr) {
    return std::unexpected(map_glove_workflow_error(
        algorithms::CalibrationStartError{std::string(kCaptureIncompleteText),
                                          {},
                                          algorithms::CalibrationStartError::Kind::CaptureIncomplete}));
  }
  // Copied out because the next call moves `completed` away; a reference into the capture would
  // depend on how long the service keeps it.
  const std::string source = completed->run->source;
  auto session =
      start_calibration_through_service(*runtime, source, std::move(completed), std::move(targets));
  if (!session) return std::unexpected(map_glove_workflow_error(std::move(session).error()));
  return std::move(*session);
}

// The kind is fixed here because lookup_as casts without a check of its own: a capture handle must
// fail as an invalid handle before the cast. A handle owned by another SDK fails the same way.
std::expected<std::shared_ptr<CalibrationSession>, FfiError> lookup_calibration_session(
    SdkHandle sdk, WorkflowObjectHandle handle) {
  return workflow_object_registry().lookup_as<CalibrationSession>(sdk, handle,
                                                                  WorkflowObjectKind::CalibrationSession);
}

// Builds an object with the session's state and a "jobs" array in the snapshot's order; without
// jobs the array is []. Values go through append_string, while the raw pieces are fixed
// punctuation and keys, so a new field needs its own comma and quotes.
std::string public_calibration_snapshot_json(const algorithms::CalibrationSessionSnapshot& snapshot) {
  std::string out = "{\"state\":";
  json::append_string(out, algorithms::name(snapshot.state));
  out += ",\"jobs\":[";
  for (std::size_t k = 0; k < snapshot.job_progress.size(); ++k) {
    const algorithms::CalibrationJobProgress& job = snapshot.job_progress[k];
    // The comma goes before each element but the first, so three jobs get two commas.
    if (k > 0) out += ',';
    out += "{\"target\":";
    json::append_string(out, job.target.text());
    out += ",\"state\":";
    json::append_string(out, algorithms::name(job.state));
    // The key is written for every job, with null when there is no failure, so readers need not
    // test for its presence.
    out += ",\"failure\":";
    if (job.failure) {
      out += "{\"code\":";
      json::append_string(out, algorithms::name(job.failure->code));
      out += ",\"message\":";
      json::append_string(out, job.failure->message);
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// Writes one object for each record in the given order, and [] when there are none.
std::string write_calibration_result_json(const std::vector<algorithms::CalibrationRecord>& records) {
  std::string out = "[";
  for (std::size_t k = 0; k < records.size(); ++k) {
    const algorithms::CalibrationRecord& record = records[k];
    if (k > 0) out += ',';
    out += "{\"record_id\":";
    json::append_string(out, record.record_id);
    out += ",\"source\":";
    json::append_string(out, record.source.text());
    out += ",\"target\":";
    json::append_string(out, record.target.text());
    out += ",\"created_at\":";
    // JSON has no literal for NaN or infinity, so a time that is not finite is written as null to
    // keep the text valid.
    if (std::isfinite(record.created_at)) {
      json::append_double(out, record.created_at);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

// The shared ending of the result and wait calls. A failed outcome is turned into an error before
// any JSON is built; only a success is written to the caller's buffer.
CallOutcome write_calibration_outcome(const JsonOutputView& view,
                                      const algorithms::CalibrationSessionResult& outcome) {
  if (!outcome) return calibration_workflow_error(outcome.error());
  const std::string text = write_calibration_result_json(*outcome);
  return write_json_output(view, kCalibrationResultLabel,
                           [&](std::string& out) -> std::expected<void, std::string> {
                             // The text is complete before the writer runs, so this callback only
                             // appends it and has no failure to report.
                             out += text;
                             return {};
                           });
}

}  // namespace

extern "C" {

// Starts a session and hands back its first handle. The output pointer is tested before anything
// else and then zeroed, and the real handle is stored only in the last step, so a failure in
// between leaves 0 there and not a stale handle.
MOVRA_API movra_status movra_glove_start_calibration(movra_sdk_handle sdk,
                                                     movra_session_handle capture_session,
                                                     const movra_calibration_start_args* args,
                                                     movra_session_handle* out_session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    if (out_session == nullptr) return FfiError::invalid_argument("calibration session output is null");
    *out_session = 0;
    // The shared pointer keeps the capture session alive through this call even if another thread
    // releases its handle.
    auto capture = workflow_object_registry().lookup_as<CaptureSession>(sdk, capture_session,
                                                                        WorkflowObjectKind::CaptureSession);
    if (!capture) return std::move(capture).error();
    // Held in a local because the targets are matched against lists inside it. Testing for
    // completion first also means that an unfinished capture is reported ahead of faults in
    // `args`.
    const auto completed = (*capture)->completed_capture();
    if (completed == nullptr) return FfiError::invalid_argument(std::string(kCaptureIncompleteText));
    auto targets = decode_calibration_targets(args, *completed);
    if (!targets) return std::move(targets).error();
    // Passes the session itself, not the completed capture, so that the feature function can ask
    // for the capture again after its own checks.
    auto session = glove_start_calibration_feature(sdk, **capture, std::move(*targets));
    if (!session) return std::move(session).error();
    *out_session = workflow_object_registry().register_workflow_object(
        sdk, WorkflowObjectKind::CalibrationSession, std::move(*session));
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_calibration_session_snapshot(movra_sdk_handle sdk, movra_session_handle session,
                                                          movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    // The buffer is opened before the handle is looked up, so a bad buffer is the error reported
    // when both are bad.
    auto view = open_json_output(output, kCalibrationSnapshotLabel);
    if (!view) return std::move(view).error();
    auto found = lookup_calibration_session(sdk, session);
    if (!found) return std::move(found).error();
    // One snapshot supplies the whole text, so the session state and the job states in it were
    // taken together.
    const std::string text = public_calibration_snapshot_json((*found)->snapshot());
    return write_json_output(*view, kCalibrationSnapshotLabel,
                             [&](std::string& out) -> std::expected<void, std::string> {
                               out += text;
                               return {};
                             });
  });
}

MOVRA_API movra_status movra_calibration_session_cancel(movra_sdk_handle sdk, movra_session_handle session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto found = lookup_calibration_session(sdk, session);
    if (!found) return std::move(found).error();
    // The answer of cancel() decides. Testing the state beforehand would leave a gap in which the
    // session could end between the test and the cancel.
    if (!(*found)->cancel()) return FfiError::invalid_state("calibration session is already terminal");
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_calibration_session_result(movra_sdk_handle sdk, movra_session_handle session,
                                                        movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto view = open_json_output(output, kCalibrationResultLabel);
    if (!view) return std::move(view).error();
    auto found = lookup_calibration_session(sdk, session);
    if (!found) return std::move(found).error();
    // A running session gives NoValue without result() being called; the wait function makes that
    // call without this test. The buffer has been opened by now, but no result is written to it.
    if ((*found)->snapshot().state == algorithms::CalibrationSessionState::Running) return FfiStatus::NoValue;
    return write_calibration_outcome(*view, (*found)->result());
  });
}

MOVRA_API movra_status movra_calibration_session_wait(movra_sdk_handle sdk, movra_session_handle session,
                                                      movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto view = open_json_output(output, kCalibrationResultLabel);
    if (!view) return std::move(view).error();
    auto found = lookup_calibration_session(sdk, session);
    if (!found) return std::move(found).error();
    // No test for Running here: result() is called whatever the state. `found` holds its own
    // reference, so releasing the handle on another thread meanwhile does not end the session
    // under this call.
    return write_calibration_outcome(*view, (*found)->result());
  });
}

// The kind name confines this to calibration handles, since the registry compares it with the
// entry's kind. A retained handle has its own value and needs its own release.
MOVRA_API movra_status movra_calibration_session_retain(movra_sdk_handle sdk, movra_session_handle session,
                                                        movra_session_handle* out_session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&] {
    return retain_workflow_handle(sdk, session, kCalibrationSessionKindName, out_session);
  });
}

// Takes the handle by address, unlike retain, so the helper can change the caller's variable.
// Other handles to the same session stay valid in the registry.
MOVRA_API movra_status movra_calibration_session_release(movra_sdk_handle sdk,
                                                         movra_session_handle* in_out_session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&] {
    return release_workflow_handle(sdk, in_out_session, kCalibrationSessionKindName);
  });
}
}
