#pragma once
// The system builder: the input record of system resolution (the normalized
// configuration, the modules, and the recorder and hub to use), and the
// three build steps that turn what the modules registered into parts of the
// robot system: the before-execute hooks, the physical devices with their
// sources, and the runtime tasks.
//
// The builder establishes what the lifecycle and the runtime cycle rely on:
// every enabled source is served by exactly one driver output, every source
// and device has its entry, and the orders of sources and devices are fixed.
// Drivers are attached during the build, never connected. On a failure,
// everything built so far by the failing step is released before the error
// is returned.
//
// Threads: runs once per instance, on the creating thread.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_device.hpp"
#include "core/errors/service_errors.hpp"
#include "core/errors/system_build_error.hpp"
#include "core/models/device_catalog.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/module.hpp"
#include "core/registry/registry.hpp"
#include "core/system/before_execute.hpp"
#include "core/system/execution/runtime_scheduler.hpp"
#include "core/system/execution/runtime_task.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/service_requirements.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {

inline constexpr std::string_view kDuplicateOutputSource =
    "physical driver outputs contain a duplicate source";
inline constexpr std::string_view kUncoveredEnabledSource =
    "physical driver outputs must cover every enabled source exactly once";
inline constexpr std::string_view kRuntimeTasksBeforeDevices =
    "every enabled device must be constructed before runtime tasks";

// What a runtime task factory is given besides the device and its source.
// Valid only during the factory call: a task keeps its own copies of the
// handles and the services it looked up, never the context.
class RuntimeTaskBuildContext {
 public:
  std::shared_ptr<TopicBuffer> topic_buffer;
  const DiagnosticsHub& diagnostics;
  // The frozen "service" registry with the factory's required services.
  FactoryServices services;
  // The system's recorder; null when it records nothing.
  const DebugTraceRecorder* debug_trace = nullptr;
};

// The runtime tasks the scheduler is built from. A task's label is its name,
// "." and its device's source ("glove_retargeting.left").
struct RuntimeTaskSet {
  std::vector<std::string> task_order;  // every label, in creation order
  RuntimeTaskMap installed;
  RuntimeTaskSourceMap task_sources;
};

class SystemBuilder {
 public:
  // `modules` are borrowed for the resolution call, in their order.
  SystemBuilder(MovraConfig config, std::span<SdkModule* const> modules)
      : config_(std::move(config)), modules_(modules) {}

  // Stores the recorder to use (none: resolution creates one), releasing any
  // stored before, and hands the builder back.
  SystemBuilder& with_debug_recorder(std::optional<DebugTraceRecorder> recorder) & {
    debug_recorder_ = std::move(recorder);
    return *this;
  }
  SystemBuilder with_debug_recorder(std::optional<DebugTraceRecorder> recorder) && {
    return std::move(with_debug_recorder(std::move(recorder)));
  }
  // The same for the diagnostics hub.
  SystemBuilder& with_diagnostics_hub(std::optional<DiagnosticsHub> hub) & {
    diagnostics_hub_ = std::move(hub);
    return *this;
  }
  SystemBuilder with_diagnostics_hub(std::optional<DiagnosticsHub> hub) && {
    return std::move(with_diagnostics_hub(std::move(hub)));
  }

  [[nodiscard]] const MovraConfig& config() const noexcept { return config_; }
  [[nodiscard]] MovraConfig& config() noexcept { return config_; }
  [[nodiscard]] std::span<SdkModule* const> modules() const noexcept { return modules_; }
  [[nodiscard]] std::optional<DebugTraceRecorder>& debug_recorder() noexcept { return debug_recorder_; }
  [[nodiscard]] const std::optional<DebugTraceRecorder>& debug_recorder() const noexcept {
    return debug_recorder_;
  }
  [[nodiscard]] std::optional<DiagnosticsHub>& diagnostics_hub() noexcept { return diagnostics_hub_; }
  [[nodiscard]] const std::optional<DiagnosticsHub>& diagnostics_hub() const noexcept {
    return diagnostics_hub_;
  }

  // The free require_services: every required service must have a provider
  // in `services`; a missing one names `consumer_label`.
  static std::expected<void, ServiceResolutionError> require_services(
      const TypedRegistry& services, std::span<const ServiceDescriptor> required,
      std::string_view consumer_label) {
    return movra::require_services(services, required, consumer_label);
  }

  // require_services as a build failure (ServiceResolution). The labels are
  // "before_execute_factory[{key}]", "physical_driver_factory[{type}/{kind}]"
  // and "runtime_task_factory[{type}]".
  static std::expected<void, SystemBuildError> require_declared_services(
      std::string_view factory_label, std::span<const ServiceDescriptor> required,
      const TypedRegistry& services);

  // Runs every "before_execute_factory" registration in registration order
  // (declared services first) and collects their hooks in the order
  // returned. A factory's failure text is ServiceResolution FactoryFailed
  // with the registration key.
  static std::expected<BeforeExecuteHooks, SystemBuildError> collect_before_execute_hooks(
      const TypedRegistry& extensions, const TypedRegistry& services, const MovraConfig& config,
      const DeviceCatalog& device_catalog, const std::shared_ptr<TopicBuffer>& topic_buffer,
      const DiagnosticsHub& diagnostics, const DebugTraceRecorder& recorder);

  // Groups the enabled devices by type and connection kind (groups in the
  // order of their first device, devices in configuration order), has each
  // group's driver factory build its devices, shares each driver behind its
  // lock, attaches every output's source to it and files the entries; then
  // checks that the driver outputs cover the enabled sources exactly.
  static std::expected<PhysicalDeviceSet, SystemBuildError> build_physical_devices(
      std::span<const DeviceSpec> devices, const TypedRegistry& extensions, const TypedRegistry& services,
      const DiagnosticsHub& diagnostics, const DebugTraceRecorder& recorder,
      const std::shared_ptr<TopicBuffer>& topic_buffer);

  // Has the runtime task factory of each enabled device's type, in
  // configuration order, build the device's tasks and labels them. A NaN,
  // infinite or negative tick period fails with RuntimeSchedule; a label
  // met twice fails with DriverConstruction for the device's source.
  static std::expected<RuntimeTaskSet, SystemBuildError> build_runtime_tasks(
      std::span<const DeviceSpec> devices, const TypedRegistry& extensions, const TypedRegistry& services,
      const PhysicalSourceMap& physical_sources, const DiagnosticsHub& diagnostics,
      const DebugTraceRecorder& recorder, const std::shared_ptr<TopicBuffer>& topic_buffer);

 private:
  MovraConfig config_;
  std::span<SdkModule* const> modules_;
  std::optional<DebugTraceRecorder> debug_recorder_;
  std::optional<DiagnosticsHub> diagnostics_hub_;
};

}  // namespace movra
