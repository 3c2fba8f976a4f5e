#pragma once
// The running system of one SDK instance: the configuration it was built
// from, the modules' registrations and published services, the physical
// devices and their sources, the runtime task scheduler, the connection
// state sets, the recovery bookkeeping, the admission state, and the shared
// topic buffer, diagnostics hub and debug trace recorder.
//
// Built once by system resolution; owned by the SDK runtime behind its lock
// for the life of the instance. The robot system has no lock of its own:
// every operation runs on the thread that holds the SDK runtime's lock.
// Module code never holds it; it is handed a SystemContext for one call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_source.hpp"
#include "core/device/shared_physical_driver.hpp"
#include "core/errors/robot_system_error.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/ids/ids.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/typed_registry.hpp"
#include "core/system/before_execute.hpp"
#include "core/system/execution/runtime_overrun.hpp"
#include "core/system/execution/runtime_scheduler.hpp"
#include "core/system/health.hpp"
#include "core/system/operation_admission.hpp"
#include "core/system/recovery_tracker.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {

// The fixed texts of lookups that the builder's invariants guarantee.
inline constexpr std::string_view kMissingPhysicalSourceEntry =
    "device_order should reference an existing device";
inline constexpr std::string_view kMissingMapEntry = "no entry found for key";

// One enabled source: its normalized record, the capabilities its driver
// factory registered for it (frozen once built) and the source itself,
// owned here. Move-only.
class PhysicalSourceEntry {
 public:
  DeviceSpec record;
  TypedRegistry capabilities;
  std::unique_ptr<PhysicalSource> source;
};

using PhysicalSourceMap = std::unordered_map<SourceId, PhysicalSourceEntry>;
using PhysicalDeviceMap = std::unordered_map<std::string, PhysicalDeviceEntry>;
using SourceDeviceMap = std::unordered_map<SourceId, std::string>;
using SourceSet = std::unordered_set<SourceId>;
using DeviceIdSet = std::unordered_set<std::string>;

// What the system builder makes of the driver factories' devices.
struct PhysicalDeviceSet {
  // Every enabled source, in configuration order.
  std::vector<SourceId> device_order;
  // Every physical device once, ordered by its first source in device_order.
  std::vector<std::string> physical_device_order;
  PhysicalSourceMap physical_sources;
  PhysicalDeviceMap physical_devices;
  // The device that serves each enabled source.
  SourceDeviceMap source_devices;
};

// The monotonic clock of every SDK instance in the process: seconds since
// a process-wide instant taken at its first use.
[[nodiscard]] double system_monotonic_seconds();

// What system resolution assembles the robot system from.
struct RobotSystemParts {
  MovraConfig config;
  TypedRegistry extension_registry;  // "extension", frozen
  TypedRegistry service_registry;    // "service", frozen
  std::shared_ptr<TopicBuffer> topic_buffer;
  // Empty (inactive) when the configuration has no debug section.
  DebugTraceRecorder debug_trace;
  DiagnosticsHub diagnostics;
  OperationAdmission admission;
  PhysicalDeviceSet devices;
  BeforeExecuteHooks before_execute_hooks;
  RuntimeScheduler scheduler;
  std::optional<RuntimeOverrunObserver> runtime_observers;
};

class RobotSystem {
 public:
  // Every set and table empty, cycle 0, a new recovery tracker.
  [[nodiscard]] static RobotSystem create(RobotSystemParts parts);

  RobotSystem(RobotSystem&&) noexcept = default;
  RobotSystem& operator=(RobotSystem&&) noexcept = default;
  RobotSystem(const RobotSystem&) = delete;
  RobotSystem& operator=(const RobotSystem&) = delete;
  // Releases the fields in declaration order: configuration, registries,
  // topic buffer, debug trace, hub, admission, devices and sources, hooks,
  // scheduler, observer, recovery, then the state sets.
  ~RobotSystem();

  [[nodiscard]] const MovraConfig& config() const noexcept { return config_; }
  [[nodiscard]] const TypedRegistry& extension_registry() const noexcept { return extension_registry_; }
  [[nodiscard]] const TypedRegistry& service_registry() const noexcept { return service_registry_; }
  [[nodiscard]] const std::shared_ptr<TopicBuffer>& topic_buffer() const noexcept { return topic_buffer_; }
  [[nodiscard]] const DebugTraceRecorder& debug_trace() const noexcept { return debug_trace_; }
  [[nodiscard]] const DiagnosticsHub& diagnostics() const noexcept { return diagnostics_; }
  [[nodiscard]] const OperationAdmission& admission() const noexcept { return admission_; }
  [[nodiscard]] const std::vector<SourceId>& device_order() const noexcept { return device_order_; }
  [[nodiscard]] const PhysicalSourceMap& physical_sources() const noexcept { return physical_sources_; }
  [[nodiscard]] const std::vector<std::string>& physical_device_order() const noexcept {
    return physical_device_order_;
  }
  [[nodiscard]] const PhysicalDeviceMap& physical_devices() const noexcept { return physical_devices_; }
  [[nodiscard]] const SourceDeviceMap& source_devices() const noexcept { return source_devices_; }
  [[nodiscard]] const BeforeExecuteHooks& before_execute_hooks() const noexcept {
    return before_execute_hooks_;
  }
  [[nodiscard]] const RuntimeScheduler& scheduler() const noexcept { return scheduler_; }
  [[nodiscard]] RuntimeScheduler& scheduler() noexcept { return scheduler_; }
  [[nodiscard]] const std::optional<RuntimeOverrunObserver>& runtime_observers() const noexcept {
    return runtime_observers_;
  }
  [[nodiscard]] const RecoveryTracker& recovery() const noexcept { return recovery_; }
  [[nodiscard]] RecoveryTracker& recovery() noexcept { return recovery_; }
  // Sources whose peer became unavailable (or that did not come back with
  // their device); the value says whether the source shall resume receiving.
  [[nodiscard]] const std::unordered_map<SourceId, bool>& peer_states() const noexcept {
    return peer_states_;
  }
  [[nodiscard]] std::unordered_map<SourceId, bool>& peer_states() noexcept { return peer_states_; }
  [[nodiscard]] const SourceSet& connected_sources() const noexcept { return connected_sources_; }
  [[nodiscard]] SourceSet& connected_sources() noexcept { return connected_sources_; }
  [[nodiscard]] const DeviceIdSet& connected_devices() const noexcept { return connected_devices_; }
  [[nodiscard]] DeviceIdSet& connected_devices() noexcept { return connected_devices_; }
  [[nodiscard]] const SourceSet& started_sources() const noexcept { return started_sources_; }
  [[nodiscard]] SourceSet& started_sources() noexcept { return started_sources_; }
  [[nodiscard]] std::uint64_t cycle() const noexcept { return cycle_; }
  void set_cycle(std::uint64_t cycle) noexcept { cycle_ = cycle; }

  // The entry of `source`, or null when the system has none.
  [[nodiscard]] const PhysicalSourceEntry* physical_source(const SourceId& source) const;
  [[nodiscard]] PhysicalSourceEntry* physical_source(const SourceId& source);

  // Lookups the builder guarantees: a missing entry stops the operation with
  // InvariantFailure ("device_order should reference an existing device" for
  // a physical source, "no entry found for key" for the others).
  [[nodiscard]] PhysicalSourceEntry& source_entry(const SourceId& source);
  [[nodiscard]] PhysicalDeviceEntry& device_entry(const std::string& device);
  [[nodiscard]] const std::string& device_of(const SourceId& source) const;

  // Admits a runtime operation on `source`: LifecycleNotStarted unless the
  // source is started (also for a source the system does not have), then
  // RejectedByEstop with the stored reason while the e-stop is engaged.
  [[nodiscard]] std::expected<void, RuntimeOperationError> admit_operation(const SourceId& source) const;

  // Tells the source that one of its device topics got a subscriber, in
  // whatever connection state it is. A driver refusal is Device {source,
  // "subscribe", the driver's error with its cause}.
  std::expected<void, RobotSystemError> subscribe_device(const SourceId& source, const Topic& topic);

  // Emits `event` on behalf of a runtime task, through the diagnostics hub
  // of the system its context refers to. The hub reports no failure of its
  // own, so this succeeds whenever the context has a system; a context
  // without one is a broken invariant of the caller (InvariantFailure).
  static std::expected<void, RuntimeOperationError> report_runtime_diagnostic(
      const RuntimeTaskContext& context, DiagnosticEvent event);

  // system_monotonic_seconds().
  [[nodiscard]] static double now() { return system_monotonic_seconds(); }

 private:
  explicit RobotSystem(RobotSystemParts parts);

  MovraConfig config_;
  TypedRegistry extension_registry_;
  TypedRegistry service_registry_;
  std::shared_ptr<TopicBuffer> topic_buffer_;
  // Holds the debug trace's close guard too: the trace closes when its last
  // holder lets go.
  DebugTraceRecorder debug_trace_;
  DiagnosticsHub diagnostics_;
  OperationAdmission admission_;
  std::vector<SourceId> device_order_;
  PhysicalSourceMap physical_sources_;
  std::vector<std::string> physical_device_order_;
  PhysicalDeviceMap physical_devices_;
  SourceDeviceMap source_devices_;
  BeforeExecuteHooks before_execute_hooks_;
  RuntimeScheduler scheduler_;
  std::optional<RuntimeOverrunObserver> runtime_observers_;
  RecoveryTracker recovery_;
  std::unordered_map<SourceId, bool> peer_states_;
  SourceSet connected_sources_;
  DeviceIdSet connected_devices_;
  SourceSet started_sources_;
  std::uint64_t cycle_ = 0;
};

// The borrowed view of the robot system that module code gets for one call
// made under the SDK runtime's lock. It holds no state of its own and must
// not be kept beyond the call; the handles it gives out (topic buffer, hub)
// may be.
class SystemContext {
 public:
  explicit SystemContext(RobotSystem& system) noexcept : system_(&system) {}

  // The first configured device that is enabled and whose source text is
  // `source`, in configuration order; null when there is none. Valid for the
  // call.
  [[nodiscard]] const DeviceSpec* enabled_device_spec(std::string_view source) const;
  [[nodiscard]] PhysicalSourceEntry* physical_source(const SourceId& source) const {
    return system_->physical_source(source);
  }
  // Every source of the system, in configuration order.
  [[nodiscard]] const std::vector<SourceId>& device_order() const noexcept { return system_->device_order(); }
  [[nodiscard]] bool is_source_connected(const SourceId& source) const {
    return system_->connected_sources().contains(source);
  }
  [[nodiscard]] bool is_source_started(const SourceId& source) const {
    return system_->started_sources().contains(source);
  }
  [[nodiscard]] std::expected<void, RuntimeOperationError> admit_operation(const SourceId& source) const {
    return system_->admit_operation(source);
  }
  [[nodiscard]] double now() const { return RobotSystem::now(); }
  // A new reference to the system topic buffer.
  [[nodiscard]] std::shared_ptr<TopicBuffer> topic_buffer() const { return system_->topic_buffer(); }
  // A copy of the hub: new references to each of its parts.
  [[nodiscard]] DiagnosticsHub diagnostics() const { return system_->diagnostics(); }
  std::expected<void, RobotSystemError> subscribe_device(const SourceId& source, const Topic& topic) const {
    return system_->subscribe_device(source, topic);
  }
  // The health of the given sources, counting only their own diagnostics.
  // Takes no runtime lock: module code calls it while the runtime holds it.
  [[nodiscard]] HealthSnapshot health(std::span<const SourceId> sources) const {
    return collect_health_scoped(*system_->topic_buffer(), system_->diagnostics(), sources);
  }

 private:
  RobotSystem* system_;
};

}  // namespace movra
