// What the glove device functions do with the one glove they selected: start
// and stop its source, read its resolved identity, enable its built-in
// skeleton, describe an output and ask for an output's calibration readiness.
#include <string>
#include <utility>

#include "algorithms/services/calibration_readiness_service.hpp"
#include "algorithms/services/retargeting_service.hpp"
#include "core/errors/robot_system_error.hpp"
#include "core/registry/kinds.hpp"
#include "core/system/robot_system.hpp"
#include "ffi/api/glove/selection.hpp"
#include "ffi/api/glove/serial_control.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "platform/invariant.hpp"

namespace movra::ffi {
namespace {

// Capability names end up in the CapabilityUnsupported and CapabilityUnavailable errors that
// callers receive, so changing one changes visible error text.
constexpr std::string_view kIdentityCapability = "verified device identity";
constexpr std::string_view kSkeletonCapability = "built-in skeleton";
constexpr std::string_view kReadinessCapability = "calibration readiness";
constexpr std::string_view kEnableSkeleton = "enable built-in skeleton";
constexpr std::string_view kReadIdentity = "read resolved identity";
// Serves two purposes in resolve_hand_target: the output name a caller passes to mean the built-in
// skeleton, and the name part of the target id built for it. Changing it changes both.
constexpr std::string_view kSkeletonOutputName = "skeleton";
constexpr std::string_view kSkeletonNeedsSide = "built-in skeleton requires a finalized physical hand side";

// Built on the first call and shared from then on; C++ makes that initialization thread-safe. A
// refused name throws, which leaves the static uninitialized, so the next call would try again.
const TargetType& hand_target_type() {
  static const TargetType type = [] {
    auto built = TargetType::create("hand");
    if (!built) throw InvariantFailure("hand is a valid target type");
    return std::move(*built);
  }();
  return type;
}

// Takes the identity from the device's configured settings under the runtime lock, without talking
// to the glove. The settings are parsed afresh on each call.
std::expected<GloveDeviceInfo, GloveApiError> read_device_identity(SdkRuntime& runtime,
                                                                   const SourceId& source) {
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(glove_runtime_error(std::move(guard).error()));
  const SystemContext context(guard->system());
  // Only enabled devices are looked up, so a configured but disabled one also ends as
  // DeviceNotFound, which carries the device order for the caller.
  const DeviceSpec* device = context.enabled_device_spec(source.text());
  if (device == nullptr)
    return std::unexpected(GloveApiError::DeviceNotFound{source, context.device_order()});
  auto settings = GloveSettings::parse(device->settings);
  // A parse failure is wrapped as a lifecycle device error that names the source and the
  // operation, so it takes the same mapping as other runtime errors.
  if (!settings) {
    return std::unexpected(glove_runtime_error(
        SdkRuntimeError::Lifecycle{RobotSystemError::Device{.source = source.text(),
                                                            .operation = std::string(kReadIdentity),
                                                            .error = std::move(settings).error()}}));
  }
  // Settings can be valid and still hold no identity; that is reported as an unsupported
  // capability, not as a failure.
  if (!settings->identity) {
    return std::unexpected(GloveApiError::CapabilityUnsupported{source, std::string(kIdentityCapability)});
  }
  return std::move(*settings->identity);
}

// Runs entirely inside the source scope: the telemetry check and the activation share one guard,
// so the source state that was checked is the one activated on.
std::expected<TargetId, GloveApiError> enable_builtin_skeleton(const SourceScope& scope) {
  auto entered = scope.runtime()->enter_source_scope(scope);
  if (!entered) return std::unexpected(glove_runtime_error(std::move(entered).error()));
  RobotSystem& system = entered->guard().system();
  const SourceId& source = scope.source();
  // Activation is refused while the source is started, and this check comes before the service
  // lookup, so a running glove reports the control error even when no retargeting service is
  // registered.
  if (auto stopped =
          require_telemetry_stopped(SystemContext(system).is_source_started(source), kEnableSkeleton);
      !stopped)
    return std::unexpected(GloveApiError::Control{std::move(stopped).error()});
  // The first registration under "default" is the one used. An empty list and a null entry are
  // treated alike, as a missing capability.
  auto services = system.service_registry().registrations<RetargetingServiceKind>("default");
  if (services.empty() || services.front().value == nullptr) {
    return std::unexpected(GloveApiError::CapabilityUnsupported{source, std::string(kSkeletonCapability)});
  }
  auto target = services.front().value->activate_builtin_skeleton(source);
  if (!target) return std::unexpected(GloveApiError::Skeleton{std::move(target).error()});
  return std::move(*target);
}

// The second half of skeleton(). It enters the source scope again because the guard held by
// enable_builtin_skeleton ended with that function.
std::expected<void, GloveApiError> subscribe_skeleton_telemetry(const SourceScope& scope) {
  SdkRuntime& runtime = *scope.runtime();
  auto entered = runtime.enter_source_scope(scope);
  if (!entered) return std::unexpected(glove_runtime_error(std::move(entered).error()));
  const SourceId& source = scope.source();
  const Topic telemetry =
      Topic::source(source, [](const SourceId& id) { return device_telemetry_topic_key(id); });
  // The result is kept in a variable instead of being returned at once, because the epoch step
  // below has to run on failure too and needs the guard still held.
  std::expected<void, RobotSystemError> subscribed =
      SystemContext(entered->guard().system()).subscribe_device(source, telemetry);
  // The subscription may have switched a runtime task of the source on;
  // whoever waits for the next update sees it either way it went.
  runtime.advance_epoch_if_tasks_changed(entered->guard(), source);
  if (!subscribed)
    return std::unexpected(
        control_or_runtime_error(SdkRuntimeError(SdkRuntimeError::Lifecycle{std::move(subscribed).error()})));
  return {};
}

// Distinguishes two refusals: CapabilityUnsupported when no readiness service is registered,
// CapabilityUnavailable when the service exists but gives no answer.
std::expected<CalibrationReadiness, GloveApiError> query_calibration_readiness(const SourceScope& scope,
                                                                               const TargetId& target) {
  auto entered = scope.runtime()->enter_source_scope(scope);
  if (!entered) return std::unexpected(glove_runtime_error(std::move(entered).error()));
  RobotSystem& system = entered->guard().system();
  const SourceId& source = scope.source();
  // The source must be a physical one of this system; otherwise the error lists the devices that
  // exist.
  if (SystemContext(system).physical_source(source) == nullptr)
    return std::unexpected(GloveApiError::DeviceNotFound{source, system.device_order()});
  auto services = system.service_registry().registrations<CalibrationReadinessServiceKind>("default");
  if (services.empty() || services.front().value == nullptr) {
    return std::unexpected(GloveApiError::CapabilityUnsupported{source, std::string(kReadinessCapability)});
  }
  auto readiness = services.front().value->calibration_readiness(source, target);
  // The service's own refusal stays with the service: the caller learns
  // only that the answer is unavailable.
  if (!readiness)
    return std::unexpected(GloveApiError::CapabilityUnavailable{source, std::string(kReadinessCapability)});
  return std::move(*readiness);
}

}  // namespace

// The id is copied into a local because the one-element span points at it and needs it alive for
// the whole call.
std::expected<void, GloveApiError> GloveDeviceHandle::start() const {
  const SourceId source = source_id();
  if (auto started = runtime_->start_sources(std::span<const SourceId>(&source, 1)); !started)
    return std::unexpected(control_or_runtime_error(std::move(started).error()));
  return {};
}

// Mirrors start(), with the same one-element span over a local id.
std::expected<void, GloveApiError> GloveDeviceHandle::stop() const {
  const SourceId source = source_id();
  if (auto stopped = runtime_->stop_sources(std::span<const SourceId>(&source, 1)); !stopped)
    return std::unexpected(control_or_runtime_error(std::move(stopped).error()));
  return {};
}

// The open check comes first, so a closed glove runtime is reported as such before any device
// lookup.
std::expected<GloveDeviceInfo, GloveApiError> GloveDeviceHandle::identity() const {
  if (auto open = GloveRuntime::check_open(*runtime_); !open) return std::unexpected(std::move(open).error());
  return read_device_identity(*runtime_, source_id());
}

// Enables the skeleton, then subscribes the source's telemetry, each step in a scope of its own.
// The order matters: activation demands a stopped source, while subscribing may switch one of its
// tasks on. On success the caller gets the source and target that together identify the skeleton
// output.
std::expected<std::pair<SourceId, TargetId>, GloveApiError> GloveDeviceHandle::skeleton() const {
  if (auto open = GloveRuntime::check_open(*runtime_); !open) return std::unexpected(std::move(open).error());
  const SourceId source = source_id();
  auto target = enable_builtin_skeleton(SourceScope::create(runtime_, source));
  if (!target) return std::unexpected(std::move(target).error());
  // A failed subscription leaves the skeleton enabled.
  if (auto subscribed = subscribe_skeleton_telemetry(SourceScope::create(runtime_, source)); !subscribed)
    return std::unexpected(std::move(subscribed).error());
  return std::pair<SourceId, TargetId>(source, std::move(*target));
}

// Describes the topic of an output without subscribing to it: the selected target and this
// device's source are turned into the joint angles key.
std::expected<Topic, GloveOutputSelectionFailure> GloveDeviceHandle::output_info(
    std::optional<std::string_view> name) const {
  auto output = select_output(name);
  if (!output) return std::unexpected(std::move(output).error());
  return Topic::route(source_id(), output->target_id, [](const SourceId& source, const TargetId& to) {
    return output_joint_angles_topic_key(source, to);
  });
}

// Resolves the name first, so a bad output name is reported before the source scope is entered.
// Unlike output_info, it accepts the built-in skeleton name through resolve_hand_target.
std::expected<CalibrationReadiness, GloveOutputSelectionFailure> GloveDeviceHandle::calibration_status(
    std::optional<std::string_view> name) const {
  auto target = resolve_hand_target(*this, name);
  if (!target) return std::unexpected(std::move(target).error());
  auto readiness = query_calibration_readiness(SourceScope::create(runtime_, source_id()), *target);
  if (!readiness) return std::unexpected(std::move(readiness).error());
  return std::move(*readiness);
}

std::expected<TargetId, GloveOutputSelectionFailure> resolve_hand_target(
    const GloveDeviceHandle& device, std::optional<std::string_view> name) {
  // The skeleton name never reaches select_output; its target id is composed from the device's
  // side. An absent name fails the first half of the condition and goes to select_output as
  // nullopt. This branch does its own open check because it skips that call.
  if (name && *name == kSkeletonOutputName) {
    if (auto open = GloveRuntime::check_open(*device.runtime()); !open)
      return std::unexpected(std::move(open).error());
    // A missing side and an unparsable one are separate errors: without a side no target id can be
    // formed, and an invalid text is quoted back.
    const std::optional<std::string>& side_text = device.device().side;
    if (!side_text)
      return std::unexpected(GloveApiError(GloveApiError::Skeleton{std::string(kSkeletonNeedsSide)}));
    auto side = Side::create(*side_text);
    if (!side) return std::unexpected(GloveApiError(GloveApiError::Skeleton{"invalid side: " + *side_text}));
    // For a device with a valid side, the id has type hand, name skeleton and that side. Nothing
    // here checks that the skeleton has been enabled.
    return TargetId::from_parts(hand_target_type(), std::string(kSkeletonOutputName), std::move(*side));
  }
  auto output = device.select_output(name);
  if (!output) return std::unexpected(std::move(output).error());
  return std::move(output->target_id);
}

}  // namespace movra::ffi
