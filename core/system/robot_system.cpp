// The robot system's assembly, ordered release, lookups, admission and
// device stream enabling.
#include "core/system/robot_system.hpp"

#include <utility>

#include "platform/clock.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

// Moves the value out and destroys it now, leaving the (empty) moved-from
// member to its own destructor later.
template <class T>
void release_now(T& value) noexcept {
  // The local takes over the contents and is destroyed when this call returns, which is what fixes
  // the release moment. Because the function is noexcept, a move that throws would end the
  // process.
  [[maybe_unused]] T released = std::move(value);
}

}  // namespace

double system_monotonic_seconds() { return platform::monotonic_seconds(); }

// The peer, connected and started sets are not named here, so they start empty; admit_operation
// therefore refuses every source until one is added to started_sources_.
RobotSystem::RobotSystem(RobotSystemParts parts)
    : config_(std::move(parts.config)),
      extension_registry_(std::move(parts.extension_registry)),
      service_registry_(std::move(parts.service_registry)),
      topic_buffer_(std::move(parts.topic_buffer)),
      debug_trace_(std::move(parts.debug_trace)),
      diagnostics_(std::move(parts.diagnostics)),
      admission_(std::move(parts.admission)),
      device_order_(std::move(parts.devices.device_order)),
      physical_sources_(std::move(parts.devices.physical_sources)),
      physical_device_order_(std::move(parts.devices.physical_device_order)),
      physical_devices_(std::move(parts.devices.physical_devices)),
      source_devices_(std::move(parts.devices.source_devices)),
      before_execute_hooks_(std::move(parts.before_execute_hooks)),
      scheduler_(std::move(parts.scheduler)),
      runtime_observers_(std::move(parts.runtime_observers)),
      recovery_(RecoveryTracker::create()) {}

RobotSystem RobotSystem::create(RobotSystemParts parts) { return RobotSystem(std::move(parts)); }

// A new member that owns something needs its own line here at its declared position; left out, it
// would outlive everything released in this body. The cycle counter owns nothing and needs none.
RobotSystem::~RobotSystem() {
  // Members would go in reverse order; the system lets them go in the order
  // they are declared, so the configuration and the registries go before the
  // devices and tasks that were built from them.
  release_now(config_);
  release_now(extension_registry_);
  release_now(service_registry_);
  release_now(topic_buffer_);
  release_now(debug_trace_);
  release_now(diagnostics_);
  release_now(admission_);
  release_now(device_order_);
  // The entries own their sources through unique_ptr, so the sources are destroyed at this step,
  // before the device entries released below.
  release_now(physical_sources_);
  release_now(physical_device_order_);
  release_now(physical_devices_);
  release_now(source_devices_);
  release_now(before_execute_hooks_);
  release_now(scheduler_);
  release_now(runtime_observers_);
  release_now(recovery_);
  release_now(peer_states_);
  release_now(connected_sources_);
  release_now(connected_devices_);
  release_now(started_sources_);
}

// An unknown source is an ordinary answer here, given as null. The pointer refers into the map and
// stays valid until that entry is erased or the map goes away.
const PhysicalSourceEntry* RobotSystem::physical_source(const SourceId& source) const {
  const auto found = physical_sources_.find(source);
  return found == physical_sources_.end() ? nullptr : &found->second;
}

PhysicalSourceEntry* RobotSystem::physical_source(const SourceId& source) {
  const auto found = physical_sources_.find(source);
  return found == physical_sources_.end() ? nullptr : &found->second;
}

// Turns the null of physical_source into an exception, for callers that take their source from the
// system's own tables and have no way to go on without it.
PhysicalSourceEntry& RobotSystem::source_entry(const SourceId& source) {
  PhysicalSourceEntry* entry = physical_source(source);
  if (entry == nullptr) throw InvariantFailure(std::string(kMissingPhysicalSourceEntry));
  return *entry;
}

// Uses find because operator[] would quietly insert an empty entry for an unknown identifier.
PhysicalDeviceEntry& RobotSystem::device_entry(const std::string& device) {
  const auto found = physical_devices_.find(device);
  if (found == physical_devices_.end()) throw InvariantFailure(std::string(kMissingMapEntry));
  return found->second;
}

const std::string& RobotSystem::device_of(const SourceId& source) const {
  const auto found = source_devices_.find(source);
  if (found == source_devices_.end()) throw InvariantFailure(std::string(kMissingMapEntry));
  return found->second;
}

// For example, with the e-stop engaged, a source outside started_sources_ gets
// LifecycleNotStarted, while a started one gets RejectedByEstop.
std::expected<void, RuntimeOperationError> RobotSystem::admit_operation(const SourceId& source) const {
  // Not started comes first, e-stop or not.
  if (!started_sources_.contains(source)) {
    return std::unexpected(RuntimeOperationError(RuntimeOperationError::LifecycleNotStarted{}));
  }
  // The stored reason is optional and is copied as it stands, so a rejection can carry no reason.
  if (!admission_.estop_engaged) return {};
  return std::unexpected(
      RuntimeOperationError(RuntimeOperationError::RejectedByEstop{admission_.estop_reason}));
}

std::expected<void, RobotSystemError> RobotSystem::subscribe_device(const SourceId& source,
                                                                    const Topic& topic) {
  // An unknown source throws here, before any driver is called; a driver refusal is returned as an
  // error instead.
  PhysicalSourceEntry& entry = source_entry(source);
  // Only the topic's key reaches the source, and the connected and started sets are neither read
  // nor changed.
  auto enabled = entry.source->enable_stream(topic.key());
  if (!enabled) {
    return std::unexpected(RobotSystemError(RobotSystemError::Device{
        .source = source.text(), .operation = "subscribe", .error = std::move(enabled.error())}));
  }
  return {};
}

std::expected<void, RuntimeOperationError> RobotSystem::report_runtime_diagnostic(
    const RuntimeTaskContext& context, DiagnosticEvent event) {
  // The function is static, so the context is its only way to a hub; the check must come before
  // the pointer is used.
  if (context.system == nullptr) throw InvariantFailure("runtime task context has no robot system");
  context.system->diagnostics_.emit(std::move(event));
  return {};
}

// Searches the configuration, not the physical source map, so the result points into the
// configuration the system owns.
const DeviceSpec* SystemContext::enabled_device_spec(std::string_view source) const {
  return system_->config().enabled_device_by_source(source);
}

}  // namespace movra
