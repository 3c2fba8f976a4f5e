// The glove topic writes.
#include "ffi/state/public_topics_glove_writes.hpp"

#include <functional>
#include <string>
#include <utility>

#include "algorithms/services/capture_control_service.hpp"
#include "core/registry/kinds.hpp"
#include "core/sdk_runtime/operation_tracker.hpp"
#include "core/system/robot_system.hpp"
#include "core/text/debug_quote.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/state/public_topics_glove.hpp"
#include "ffi/state/testing/public_topics_glove_writes_access.hpp"
#include "glove/haptics_control/haptics_control.hpp"
#include "glove/topics/haptics/haptics.hpp"

namespace movra::ffi {
namespace {

using WriteResult = std::expected<void, FfiError>;

// One function object shared by the test setter and write_glove_input, returned by reference so
// that both see the same one. It starts empty, and an empty hook is skipped.
std::function<void()>& glove_input_parse_hook() {
  static std::function<void()> hook;
  return hook;
}

// Admission, then the source rule under the runtime lock.
std::expected<SourceScope, FfiError> admit_source(const std::shared_ptr<SdkRuntime>& runtime,
                                                  std::string_view source) {
  // The guard is held until this function returns, so the scope is created under the same lock as
  // the check. A refusal by the runtime is therefore reported before a fault in the source text.
  // Callers then take the lock again for their own lookup.
  auto guard = runtime->lock();
  if (!guard) return std::unexpected(map_runtime_error(guard.error()));
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  return SourceScope::create(runtime, *id);
}

std::expected<std::shared_ptr<CaptureControlService>, FfiError> resolve_capture_control(SourceScope scope) {
  // Copied before the scope is moved from on the next line, so the runtime stays reachable and
  // alive for the rest of the function.
  const std::shared_ptr<SdkRuntime> runtime = scope.runtime();
  auto entered = runtime->enter_source_scope(std::move(scope));
  if (!entered) return std::unexpected(map_runtime_error(entered.error()));
  const SourceId& source = entered->source();
  RobotSystem& system = entered->guard().system();
  const SystemContext context(system);
  // Both conditions are needed: a source that is connected but not yet started is refused as well.
  if (!context.is_source_connected(source) || !context.is_source_started(source)) {
    return std::unexpected(FfiError::invalid_state("glove source is not connected and started: " +
                                                   bounded_escaped(source.text())));
  }
  const auto services = system.service_registry().registrations<CaptureControlServiceKind>("default");
  // Covers an empty registry and a registration that holds no service, so the caller can
  // dereference the result without a check. Only the first "default" registration is used.
  if (services.empty() || !services.front().value) {
    return std::unexpected(FfiError::unavailable("capture control is unavailable"));
  }
  // The shared pointer is returned by value, so the service stays alive after the entered scope
  // ends with this function. The caller runs the action outside that scope.
  return services.front().value;
}

// The source's external input, found under the runtime lock, which the
// result keeps.
struct PreparedExternalInput {
  // Declared first so that it is destroyed last: the input and the source are released while the
  // lock is still held.
  RuntimeGuard guard;
  SourceId source;
  std::shared_ptr<ExternalFrameInputCapability> input;
};

std::expected<std::shared_ptr<ExternalFrameInputCapability>, FfiError> resolve_external_input(
    const SystemContext& system, const SourceId& source) {
  PhysicalSourceEntry* entry = system.physical_source(source);
  // An unknown device gets its own not-found error, which carries the source and the known device
  // order. A device that exists but takes no external frames is reported as unavailable further
  // down.
  if (entry == nullptr) {
    return std::unexpected(source_not_found("glove device not found: " + bounded_escaped(source.text()),
                                            source, system.device_order()));
  }
  const auto inputs = entry->capabilities.registrations<ExternalFrameInputCapabilityKind>("default");
  if (inputs.empty() || !inputs.front().value) {
    return std::unexpected(
        FfiError::unavailable(bounded_escaped(source.text()) + " does not support external frame input"));
  }
  // A registered input can have gone away while its registration remains, so being registered is
  // not enough.
  if (!inputs.front().value->input().is_alive()) {
    return std::unexpected(FfiError::unavailable("external frame input for " +
                                                 bounded_escaped(source.text()) + " is unavailable"));
  }
  return inputs.front().value;
}

std::expected<PreparedExternalInput, FfiError> prepare_external_input(const SourceScope& scope) {
  const std::shared_ptr<SdkRuntime>& runtime = scope.runtime();
  // Checked before waiting for the lock, so a source that is already closing is refused without
  // that wait.
  if (auto open = runtime->check_not_closing(scope.source()); !open) {
    return std::unexpected(map_runtime_error(open.error()));
  }
  auto guard = runtime->lock();
  if (!guard) return std::unexpected(map_runtime_error(guard.error()));
  // The lookup comes before the admission, so an unknown or unsupported device is reported as such
  // even when the admission would also refuse it. Both run under the one guard, so no other holder
  // of the lock can come between them.
  auto input = resolve_external_input(SystemContext(guard->system()), scope.source());
  if (!input) return std::unexpected(std::move(input).error());
  const SourceId sources[] = {scope.source()};
  if (auto admitted = runtime->admit_sources(*guard, sources); !admitted) {
    return std::unexpected(map_runtime_error(admitted.error()));
  }
  // Moving the guard into the result hands the held lock to the caller without a gap, so what was
  // found here still holds when the frame is submitted.
  return PreparedExternalInput{
      .guard = std::move(*guard), .source = scope.source(), .input = std::move(*input)};
}

using ParsedFrame = std::expected<ExternalGloveFrame, FfiError>;

// The value was read before the lock was taken; a fault in it is reported
// only after the source's own state, as when it was read here.
WriteResult submit_external_frame(PreparedExternalInput& prepared, ParsedFrame& frame) {
  const SystemContext system(prepared.guard.system());
  const SourceId& source = prepared.source;
  // The preparation does not check this, so a device that was found can still be refused here. It
  // comes before the frame's own fault: a malformed frame for a stopped glove reports the stopped
  // glove.
  if (!system.is_source_connected(source) || !system.is_source_started(source)) {
    return std::unexpected(FfiError::invalid_state("external glove source is not connected and started: " +
                                                   bounded_escaped(source.text())));
  }
  if (!frame) return std::unexpected(std::move(frame).error());
  // Read under the lock and after the checks, so it marks the time of intake, not the time at
  // which the value was parsed. The frame's own timestamp travels separately inside the frame.
  const double now = system.now();
  // The frame is moved from, so this function can be called only once for a parsed frame.
  auto submitted = prepared.input->input().submit(std::move(*frame), now);
  if (!submitted)
    return std::unexpected(map_feature_error(GloveApiError::ExternalInput{std::move(submitted.error())}));
  return {};
}

// A runtime refusal on the haptics path: the source's own close means its
// haptics control has gone away.
FfiError map_haptics_runtime_error(const SdkRuntimeError& error, const SourceId& source) {
  // The source is compared because the closed error names one: only the close of this very source
  // becomes "unavailable", while the close of another source keeps the general runtime mapping.
  if (const auto* closed = error.get_if<SdkRuntimeError::SourceClosed>();
      closed && closed->source == source) {
    return FfiError::unavailable("haptics control for " + bounded_escaped(source.text()) + " is unavailable");
  }
  return map_runtime_error(error);
}

// The source's haptics control, resolved under the runtime lock, which the
// result keeps.
struct PreparedHapticsControl {
  // Declared first, so it outlives the other members. apply_haptics unlocks it early and goes on
  // using the source and the control, which is why they are held here by value.
  RuntimeGuard guard;
  SourceId source;
  HapticsControl control;
};

std::expected<PreparedHapticsControl, FfiError> prepare_haptics_control(const SourceScope& scope) {
  const std::shared_ptr<SdkRuntime>& runtime = scope.runtime();
  const SourceId& source = scope.source();
  // Runtime refusals in this function go through the haptics mapping, so a close of the source
  // reads the same whether it is noticed here, at the lock or at the admission.
  if (auto open = runtime->check_not_closing(source); !open) {
    return std::unexpected(map_haptics_runtime_error(open.error(), source));
  }
  auto guard = runtime->lock();
  if (!guard) return std::unexpected(map_haptics_runtime_error(guard.error(), source));
  // A failed lookup is an error of the haptics feature, not of the runtime, so it takes the
  // feature mapping. As with external input, it is reported ahead of an admission refusal.
  auto control = resolve_haptics_control(SystemContext(guard->system()), source);
  if (!control) return std::unexpected(map_feature_error(std::move(control).error()));
  const SourceId sources[] = {source};
  if (auto admitted = runtime->admit_sources(*guard, sources); !admitted) {
    return std::unexpected(map_haptics_runtime_error(admitted.error(), source));
  }
  return PreparedHapticsControl{.guard = std::move(*guard), .source = source, .control = std::move(*control)};
}

constexpr json::FieldRule kHapticsFields[] = {{"strengths", true}};
constexpr json::RecordShape kHapticsShape{"struct Haptics", kHapticsFields, json::UnknownMembers::Refuse,
                                          true, "struct Haptics with 1 element"};

// A written haptics value: only "strengths" (a member the record does not
// name is refused like in the other written values), each finger name
// exact and each strength an i32 within 0..100.
std::expected<Haptics, FfiError> parse_haptics_payload(std::string_view bytes) {
  // The first of two passes over the same text. It checks only the record's shape; the member
  // callback accepts every value unseen, because Haptics::from_json_text reads the values below.
  auto shape = json::read_text(bytes, [](const json::Node& node) {
    return json::read_record(node, kHapticsShape,
                             [](std::size_t, const json::Node&) -> json::Read<void> { return {}; });
  });
  if (!shape) {
    return std::unexpected(
        FfiError::invalid_argument("invalid glove haptics payload: " + shape.error().message()));
  }
  auto haptics = Haptics::from_json_text(bytes);
  if (!haptics) {
    std::string& text = haptics.error();
    // These two messages go out as they are, while others get the payload prefix. They are
    // recognised by their text, one by its beginning and one as a whole, so the constants must
    // match what from_json_text produces.
    if (text.starts_with(kGloveHapticsUnknownFingerPrefix) || text == kGloveHapticsStrengthOutOfRange) {
      return std::unexpected(FfiError::invalid_argument(std::move(text)));
    }
    return std::unexpected(FfiError::invalid_argument("invalid glove haptics payload: " + text));
  }
  return std::move(*haptics);
}

// Holds a lease on the source instead of the runtime lock while the glove
// answers, so a close of the source waits for the write rather than the
// whole runtime for the device I/O. No value: a clear.
WriteResult apply_haptics(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                          std::optional<std::string_view> value) {
  auto scope = admit_source(runtime, source);
  if (!scope) return std::unexpected(std::move(scope).error());
  auto prepared = prepare_haptics_control(*scope);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // The lease must be taken while the lock is still held. If the lock were released first, the
  // source could be closed between the lookup and the lease.
  auto lease = runtime->acquire_source_lease(prepared->guard, prepared->source);
  if (!lease) return std::unexpected(map_haptics_runtime_error(lease.error(), prepared->source));
  prepared->guard.unlock();
  // Kept in a named local so that it lasts until the function returns, across the device call. It
  // is declared after the lease and so is destroyed before it.
  const operation_tracker::OperationMark mark =
      operation_tracker::enter(runtime->identity(), prepared->source);
  std::optional<Haptics> command;
  // The value is read only after the source has been found and leased, so a bad strength such as
  // 101 for an unavailable glove reports the glove, not the value. For a clear the command stays
  // empty.
  if (value) {
    auto haptics = parse_haptics_payload(*value);
    if (!haptics) return std::unexpected(std::move(haptics).error());
    command = std::move(*haptics);
  }
  // Runs with the runtime lock released but the lease held, so other calls can use the runtime
  // while this one waits for the device.
  if (auto applied = prepared->control.apply(command); !applied) {
    return std::unexpected(map_feature_error(std::move(applied).error()));
  }
  return {};
}

WriteResult write_glove_haptics(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                                std::optional<std::string_view>, std::string_view value) {
  return apply_haptics(runtime, source, value);
}

WriteResult clear_glove_haptics(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                                std::optional<std::string_view>) {
  // The missing value is what turns the shared path into a clear; the source checks and the lease
  // are the same as for a write.
  return apply_haptics(runtime, source, std::nullopt);
}

}  // namespace

ExternalGloveFrame external_glove_frame_from_wire(const ExternalGloveFrameWire& wire) {
  ExternalGloveFrame frame;
  frame.timestamp_sec = wire.timestamp_sec;
  // The order of this array sets the finger index: thumb is 0, middle is 2 and pinky is 4.
  // Reordering it would put poses on the wrong fingers without any error.
  const ExternalGloveNodePoseWire* fingers[] = {&wire.thumb, &wire.index, &wire.middle, &wire.ring,
                                                &wire.pinky};
  for (ExternalFinger finger = 0; finger < 5; ++finger) {
    frame.fingers[finger] = GloveNodePose{.position = fingers[finger]->position,
                                          .quaternion_xyzw = fingers[finger]->quaternion_xyzw};
  }
  // Must match the number of fingers filled by the loop above.
  frame.finger_count = 5;
  return frame;
}

WriteResult write_capture_action(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                                 std::optional<std::string_view>, std::string_view value) {
  auto scope = admit_source(runtime, source);
  if (!scope) return std::unexpected(std::move(scope).error());
  // Copied out because the next call consumes the scope, while the service still needs the id.
  const SourceId id = scope->source();
  auto control = resolve_capture_control(std::move(*scope));
  if (!control) return std::unexpected(std::move(control).error());
  // Read after the service has been found, so a malformed action for a source that is not started
  // reports the source's state.
  auto action = parse_capture_action_value(value);
  if (!action) return std::unexpected(std::move(action).error());
  auto argument = capture_action_argument(*action);
  if (!argument) return std::unexpected(std::move(argument).error());
  // The reference is borrowed from the shared pointer in control, which keeps the service alive
  // until this function returns.
  CaptureControlService& service = **control;
  // A default-constructed result means success, so each kind must store its service's answer here.
  // A new kind without a case of its own would be reported as done.
  std::expected<void, std::string> done;
  switch (action->action) {
    case CaptureActionKind::Confirm:
      done = service.confirm(id, *argument);
      break;
    case CaptureActionKind::Skip:
      done = service.skip(id, *argument);
      break;
    case CaptureActionKind::Cancel:
      done = service.cancel(id, *argument);
      break;
    case CaptureActionKind::Retry:
      done = service.retry(id, *argument);
      break;
  }
  if (!done) return std::unexpected(FfiError::rejected(std::move(done.error())));
  return {};
}

WriteResult clear_capture_action(const std::shared_ptr<SdkRuntime>&, std::string_view,
                                 std::optional<std::string_view>) {
  // Answers without touching the runtime or the source, so even an invalid source gets this
  // message.
  return std::unexpected(FfiError::invalid_argument("glove.capture.action does not support clear"));
}

// Defined here, beside the hook, which no other file sees.
void GloveTopicWritesTestAccess::set_input_parse_hook(std::function<void()> hook) {
  // Replaces the earlier hook; passing an empty function turns it off.
  glove_input_parse_hook() = std::move(hook);
}

WriteResult write_glove_input(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                              std::optional<std::string_view>, std::string_view value) {
  // A large value takes long to read; read it before any lock of the
  // instance is taken, so it stalls no other call.
  ParsedFrame frame = [&]() -> ParsedFrame {
    auto wire = parse_glove_input_value(value);
    // Runs after the parse and before any lock is taken, also when the parse failed, since the
    // result is looked at only on the next line. A test can use this point to act while the value
    // is read but the call is not yet admitted.
    if (const auto& hook = glove_input_parse_hook()) hook();
    if (!wire) return std::unexpected(std::move(wire).error());
    return external_glove_frame_from_wire(*wire);
  }();
  auto scope = admit_source(runtime, source);
  if (!scope) return std::unexpected(std::move(scope).error());
  // A refusal up to here returns without the epoch step below, because nothing has been submitted.
  auto prepared = prepare_external_input(*scope);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // Kept instead of returned at once, so that the step below also runs after a refused frame.
  WriteResult submitted = submit_external_frame(*prepared, frame);
  // A first frame can make a waiting runtime task of the source ready.
  (void)runtime->advance_epoch_if_tasks_changed(prepared->guard, prepared->source);
  return submitted;
}

WriteResult clear_glove_input(const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
                              std::optional<std::string_view>) {
  auto scope = admit_source(runtime, source);
  if (!scope) return std::unexpected(std::move(scope).error());
  // Run only for its refusals: an unknown or unsupported source gets the same error as for a
  // write. The guard it returns is released when this function ends.
  auto prepared = prepare_external_input(*scope);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  return std::unexpected(FfiError::invalid_argument("glove.input does not support clear"));
}

void add_glove_haptics_writer(PublicTopicEntry& entry) {
  // Only the write and clear handlers are set, so the read handler already in the entry stays in
  // place.
  entry.write = write_glove_haptics;
  entry.clear = clear_glove_haptics;
}

}  // namespace movra::ffi
