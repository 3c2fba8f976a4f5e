// The capture session functions: the readiness of a glove, the start of a
// capture session for it, and the session's snapshot, actions, result and
// handles. The sessions belong to the instance's capture services; this
// layer decodes the C records, selects the glove, calls the service inside
// the glove's source scope (the runtime lock held until it returns) and
// holds each session behind workflow object handles.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "algorithms/services/capture_services.hpp"
#include "core/json/record.hpp"
#include "core/registry/kinds.hpp"
#include "core/sdk_runtime/scopes.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/robot_system.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi-core/workflow_registry.hpp"
#include "ffi/api/capture/capture_request.hpp"
#include "ffi/api/capture/public_capture.hpp"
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

using algorithms::CaptureSession;

// Each export runs its body inside ffi_call_boundary and turns the first fault into an error
// outcome. Starting a session and asking for readiness take the long path: decode the selector and
// the arguments, select the glove, compare its side, enter the source scope and call the service
// registered for that job. A started session goes into the workflow registry, and the caller gets
// a handle. Snapshot, confirm, skip, retry, cancel and result only look that handle up and call
// the session directly, without entering the source scope. The result answers NoValue until a
// capture is complete, so a caller asks for it again until the session ends.
static_assert(sizeof(movra_capture_start_args) == min_size::kCaptureStartArgs);
// The offsets are the layout that C callers were built with, so a field moved in the header stops
// the build here. The two byte views take 16 bytes each: 8 + 16 = 24 for operator_id, 24 + 16 = 40
// for side, then 4 bytes of side put force at 44 and the end of the record at 48.
static_assert(offsetof(movra_capture_start_args, package_ids_json) == 8);
static_assert(offsetof(movra_capture_start_args, operator_id) == 24);
static_assert(offsetof(movra_capture_start_args, side) == 40);
static_assert(offsetof(movra_capture_start_args, force) == 44);
static_assert(sizeof(movra_capture_status_args) == min_size::kCaptureStatusArgs);
static_assert(offsetof(movra_capture_status_args, side) == 40);

constexpr std::string_view kCaptureWorkflowCapability = "capture workflow";
// One spelling for the retain and release helpers and for the errors of an ended session.
constexpr std::string_view kCaptureSessionKindName = "capture_session";
constexpr std::string_view kCaptureReadinessLabel = "capture readiness";
constexpr std::string_view kCaptureSnapshotLabel = "capture session snapshot";
constexpr std::string_view kCaptureResultLabel = "capture session result";

// The one registration of a service kind under "default", or none.
template <class Kind>
typename Kind::Value default_capture_service(RobotSystem& system) {
  // Two registrations are refused like none at all, since taking the first would let the order of
  // registration decide. The null pointer becomes CapabilityUnsupported in in_capture_scope.
  auto services = system.service_registry().registrations<Kind>("default");
  if (services.size() != 1) return nullptr;
  return services.front().value;
}

// Inside the source's scope: the service of `Kind`, then `call` on it.
// The scope, and with it the runtime lock, is held until the call returns.
template <class Kind, class Call>
auto in_capture_scope(const GloveDeviceHandle& device, Call&& call) -> std::expected<
    typename std::invoke_result_t<Call, typename Kind::Value::element_type&, const SourceId&>::value_type,
    GloveWorkflowError> {
  const SourceId source = device.source_id();
  const SourceScope scope = SourceScope::create(device.runtime(), source);
  // The guard lives inside `entered`, so this must stay a named local: the service lookup and the
  // call below both depend on it being held.
  auto entered = device.runtime()->enter_source_scope(scope);
  if (!entered) return std::unexpected(glove_runtime_error(std::move(entered).error()));
  auto service = default_capture_service<Kind>(entered->guard().system());
  // Reached with no registration and with more than one; the error names the source, so the caller
  // can tell which glove was asked.
  if (service == nullptr) {
    return std::unexpected(
        GloveApiError::CapabilityUnsupported{source, std::string(kCaptureWorkflowCapability)});
  }
  // The callable gets the same source the scope was entered for, so a service cannot be asked
  // about another glove than the one locked for.
  auto answer = std::forward<Call>(call)(*service, source);
  if (!answer) {
    // The service's error is a variant, and each of its alternatives must convert to
    // GloveWorkflowError. A new alternative without such a conversion fails to compile here.
    return std::unexpected(
        std::visit([](auto& workflow) { return GloveWorkflowError(std::move(workflow)); }, answer.error()));
  }
  // The value is moved out while the scope is still held. The locals then go in reverse order, the
  // service pointer before the guard.
  return std::move(*answer);
}

// The domain check, then the requested side against the glove's own.
std::expected<void, GloveApiError> check_capture_side(const GloveDeviceHandle& device,
                                                      std::string_view side) {
  // Both checks run before the source scope is entered and before a service is asked, so a refusal
  // here starts nothing.
  if (auto open = GloveRuntime::check_open(*device.runtime()); !open)
    return std::unexpected(std::move(open).error());
  const std::optional<std::string>& configured = device.device().side;
  // A glove configured without a side matches neither request. For a request of "left", a glove
  // set to "right" and a glove with no side both give CaptureSideMismatch, which carries the
  // requested side and the configured one, if there is one.
  if (!configured || *configured != side) {
    return std::unexpected(GloveApiError::CaptureSideMismatch{std::string(side), configured});
  }
  return {};
}

// The instance, the glove domain, the one selected glove.
std::expected<GloveDeviceHandle, FfiError> select_capture_glove(SdkHandle sdk,
                                                                const DecodedGloveDeviceSelector& selector) {
  // The instance is resolved here because the callers' bodies take none from the boundary. It
  // stays in a local so that it lives until the glove is selected.
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::unexpected(std::move(instance).error());
  const std::shared_ptr<SdkRuntime>& runtime = (*instance)->body().shared_runtime();
  // The domain is opened before the selector is examined, so when both are at fault the caller
  // hears of the domain.
  if (auto gloves = GloveRuntime::open(runtime); !gloves) {
    return std::unexpected(map_feature_error(std::move(gloves).error()));
  }
  // This step already fails with an FfiError, while the domain's error above and the device
  // selection's error below need their own mapping.
  auto selection = GloveDeviceSelection::from_selector(selector.name, selector.side);
  if (!selection) return std::unexpected(std::move(selection).error());
  auto device = select_glove_device(runtime, *selection);
  if (!device) return std::unexpected(map_device_selection_error(std::move(device).error()));
  return std::move(*device);
}

// Joins the side check and the service call for a start. The session comes back as a shared
// pointer, so it can outlive the source scope it was created in.
std::expected<std::shared_ptr<CaptureSession>, GloveWorkflowError> start_device_capture(
    const GloveDeviceHandle& device, const CaptureRequest& request, bool force) {
  if (auto side = check_capture_side(device, request.side); !side)
    return std::unexpected(std::move(side).error());
  return in_capture_scope<CaptureSessionServiceKind>(
      device, [&](CaptureSessionService& service, const SourceId& source) {
        // The side passed on has just been found equal to the glove's configured side, and force
        // goes through unchanged; this layer does not act on it.
        return service.start_capture(request.package_ids, request.operator_id, source, request.side, force);
      });
}

// Applies the same side check as a start but asks another service kind. An instance that registers
// only the session service can therefore start a capture and still refuse this call as
// unsupported.
std::expected<CaptureReadinessReport, GloveWorkflowError> device_capture_status(
    const GloveDeviceHandle& device, const CaptureRequest& request) {
  if (auto side = check_capture_side(device, request.side); !side)
    return std::unexpected(std::move(side).error());
  return in_capture_scope<CaptureReadinessServiceKind>(
      device, [&](CaptureReadinessService& service, const SourceId& source) {
        return service.capture_status(request.package_ids, request.operator_id, source, request.side);
      });
}

// The type argument and the kind must agree with what movra_glove_start_capture registers. The
// shared pointer returned keeps the session alive for the rest of the call, even if its handle is
// released meanwhile.
std::expected<std::shared_ptr<CaptureSession>, FfiError> lookup_capture_session(SdkHandle sdk,
                                                                                WorkflowObjectHandle handle) {
  return workflow_object_registry().lookup_as<CaptureSession>(sdk, handle,
                                                              WorkflowObjectKind::CaptureSession);
}

// The text is complete JSON before it gets here, so the callback cannot fail and an error can come
// only from write_json_output.
CallOutcome write_capture_text(const JsonOutputView& view, std::string_view label, const std::string& text) {
  return write_json_output(view, label, [&](std::string& out) -> std::expected<void, std::string> {
    out += text;
    return {};
  });
}

// A session that ended without a completed capture never gets one: its
// result is refused instead of pending for ever.
std::optional<FfiError> ended_without_capture(const algorithms::CaptureSessionSnapshot& snapshot) {
  using State = algorithms::CaptureSessionState;
  // Called only after the session was found to have no completed capture; the state alone does not
  // show that.
  if (snapshot.state == State::Failed) {
    // The failure detail is optional. Without it the caller reads "capture session failed without
    // a completed capture: capture session failed".
    std::string message =
        snapshot.failure ? snapshot.failure->message : std::string("capture session failed");
    return workflow_error(std::string(kCaptureSessionKindName), "persistence", to_c(FfiStatus::InvalidState),
                          "capture session failed without a completed capture: " + message);
  }
  // Same status as a failed session, but the category "invalid_control" in place of "persistence"
  // lets a caller tell a cancelled session from a failed one.
  if (snapshot.state == State::Cancelled) {
    return workflow_error(std::string(kCaptureSessionKindName), "invalid_control",
                          to_c(FfiStatus::InvalidState),
                          "capture session was cancelled without a completed capture");
  }
  // Every other state gives no error, and the result call then answers NoValue.
  return std::nullopt;
}

// Confirm, skip and retry: the text first, then the session, then the action.
template <class Action>
movra_status capture_session_action(movra_sdk_handle sdk, movra_session_handle session, const char* data,
                                    std::size_t length, std::string_view label, Action action) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    // The view borrows the caller's bytes and keeps surrounding white space, so an id of " a "
    // reaches the session with its spaces.
    auto text = decode_ffi_text(movra_bytes{data, length}, label);
    if (!text) return std::move(text).error();
    auto found = lookup_capture_session(sdk, session);
    if (!found) return std::move(found).error();
    // `found` holds the session while the action runs on a plain reference to it.
    auto done = action(**found, *text);
    // Errors of a running session have their own mapping; map_glove_workflow_error serves the
    // calls that go through a glove.
    if (!done) return capture_workflow_error(std::move(done).error());
    return CallOutcome::ok();
  });
}

}  // namespace

extern "C" {

MOVRA_API movra_status movra_glove_start_capture(movra_sdk_handle sdk,
                                                 const movra_glove_device_selector* device,
                                                 const movra_capture_start_args* args,
                                                 movra_session_handle* out_session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    // Tested before anything is started, because a session without a place for its handle could
    // not be controlled by the caller. The zero written next means that a later failure in this
    // body leaves no stale handle behind.
    if (out_session == nullptr) return FfiError::invalid_argument("capture session output is null");
    *out_session = 0;
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    // Both inputs are decoded before the glove is selected, so malformed arguments are reported
    // even when the selector matches no glove.
    auto decoded = decode_capture_start_args(args);
    if (!decoded) return std::move(decoded).error();
    auto glove = select_capture_glove(sdk, *selector);
    if (!glove) return std::move(glove).error();
    auto session = start_device_capture(*glove, decoded->request, decoded->force);
    // Only a started session gets past this point. The registry takes over the shared pointer and
    // files it under this sdk, which later lookups must pass along with the handle.
    if (!session) return map_glove_workflow_error(std::move(session).error());
    *out_session = workflow_object_registry().register_workflow_object(
        sdk, WorkflowObjectKind::CaptureSession, std::move(*session));
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_glove_capture_status(movra_sdk_handle sdk,
                                                  const movra_glove_device_selector* device,
                                                  const movra_capture_status_args* args,
                                                  movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    // The output record is opened first, so an unusable one is reported ahead of selector and
    // argument faults and no service is asked in vain.
    auto view = open_json_output(output, kCaptureReadinessLabel);
    if (!view) return std::move(view).error();
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    auto request = decode_capture_status_args(args);
    if (!request) return std::move(request).error();
    auto glove = select_capture_glove(sdk, *selector);
    if (!glove) return std::move(glove).error();
    auto report = device_capture_status(*glove, *request);
    if (!report) return map_glove_workflow_error(std::move(report).error());
    // The public document only borrows the report's lists, so `report` has to live until to_json
    // has returned.
    return write_capture_text(*view, kCaptureReadinessLabel,
                              PublicCaptureStatus::from_readiness(*report).to_json());
  });
}

MOVRA_API movra_status movra_capture_session_snapshot(movra_sdk_handle sdk, movra_session_handle session,
                                                      movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto view = open_json_output(output, kCaptureSnapshotLabel);
    if (!view) return std::move(view).error();
    auto found = lookup_capture_session(sdk, session);
    if (!found) return std::move(found).error();
    // The public value owns its data, so nothing of the snapshot is needed while it is being
    // written out.
    auto value = public_capture_snapshot((*found)->snapshot());
    if (!value) return std::move(value).error();
    return write_json_output(*view, kCaptureSnapshotLabel, *value);
  });
}

MOVRA_API movra_status movra_capture_session_confirm(movra_sdk_handle sdk, movra_session_handle session,
                                                     const char* request_id, size_t request_id_length) {
  // The label becomes part of the refusal, as in "request_id must not be empty".
  return capture_session_action(sdk, session, request_id, request_id_length, "request_id",
                                [](CaptureSession& s, std::string_view id) { return s.confirm(id); });
}

MOVRA_API movra_status movra_capture_session_skip(movra_sdk_handle sdk, movra_session_handle session,
                                                  const char* request_id, size_t request_id_length) {
  // Takes a request id like confirm; the two exports differ only in the session method they call.
  return capture_session_action(sdk, session, request_id, request_id_length, "request_id",
                                [](CaptureSession& s, std::string_view id) { return s.skip(id); });
}

MOVRA_API movra_status movra_capture_session_retry(movra_sdk_handle sdk, movra_session_handle session,
                                                   const char* stage_id, size_t stage_id_length) {
  // A retry names a stage, not a request, and its label changes the error text to match.
  return capture_session_action(sdk, session, stage_id, stage_id_length, "stage_id",
                                [](CaptureSession& s, std::string_view id) { return s.retry(id); });
}

// Has no text to decode, so it does not use capture_session_action. Cancelling leaves the handle
// registered: the session can still be queried, and the caller still has to release it.
MOVRA_API movra_status movra_capture_session_cancel(movra_sdk_handle sdk, movra_session_handle session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto found = lookup_capture_session(sdk, session);
    if (!found) return std::move(found).error();
    if (auto cancelled = (*found)->cancel(); !cancelled)
      return capture_workflow_error(std::move(cancelled).error());
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_capture_session_result(movra_sdk_handle sdk, movra_session_handle session,
                                                    movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto view = open_json_output(output, kCaptureResultLabel);
    if (!view) return std::move(view).error();
    auto found = lookup_capture_session(sdk, session);
    if (!found) return std::move(found).error();
    const auto completed = (*found)->completed_capture();
    // A completed record without a capture set counts as no capture, since the set is all that the
    // document is built from.
    if (completed == nullptr || completed->capture_set == nullptr) {
      // The state is read after the capture was found missing. A session that completes between
      // the two reads is neither failed nor cancelled, so the call answers NoValue and the caller
      // asks again.
      if (auto ended = ended_without_capture((*found)->snapshot())) return std::move(*ended);
      return FfiStatus::NoValue;
    }
    // The document refers to the capture set in place, and `completed` keeps it alive until the
    // text is built.
    return write_capture_text(*view, kCaptureResultLabel,
                              PublicCaptureResult{*completed->capture_set}.to_json());
  });
}

MOVRA_API movra_status movra_capture_session_retain(movra_sdk_handle sdk, movra_session_handle session,
                                                    movra_session_handle* out_session) {
  // With a single return statement the lambda needs no stated return type, unlike the bodies that
  // return errors and outcomes side by side.
  return ffi_call_boundary(HandleUse::Admit, sdk, [&] {
    return retain_workflow_handle(sdk, session, kCaptureSessionKindName, out_session);
  });
}

// The caller's handle is passed by address, so the helper can change the variable itself; the
// session actions take the handle by value.
MOVRA_API movra_status movra_capture_session_release(movra_sdk_handle sdk,
                                                     movra_session_handle* in_out_session) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&] {
    return release_workflow_handle(sdk, in_out_session, kCaptureSessionKindName);
  });
}
}
