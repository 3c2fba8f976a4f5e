// The three build steps of the system builder.
#include "core/system/system_builder.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <variant>

#include "platform/invariant.hpp"

namespace movra {

namespace {

// Turns registered factories into before-execute hooks, physical devices with their sources, and
// runtime tasks. Each step looks up a factory, checks its declared services, calls it and files
// what it returns in a local result, so the first failure ends the step and drops that result.
// Configuration and factory failures come back as SystemBuildError, while a null hook, device or
// task throws InvariantFailure. The task step reads the source map that the device step fills, so
// devices must be built first.
SystemBuildError driver_construction(std::string subject, std::string message) {
  return SystemBuildError::DriverConstruction{std::move(subject), DeviceRuntimeError(std::move(message))};
}

// The recorder as factories and drivers are handed it: absent when it
// records nothing.
const DebugTraceRecorder* recorder_if_active(const DebugTraceRecorder& recorder) {
  // The pointer borrows the caller's recorder and is good only while that recorder lives.
  return recorder.is_active() ? &recorder : nullptr;
}

// A group is never empty: it is created only when a device is about to be added. The driver step
// relies on this when it takes the first device's source as an error subject.
struct DeviceGroup {
  PhysicalDriverKey key;
  std::vector<DeviceSpec> devices;
};

// Searches a vector rather than a map, so groups keep the order in which their keys first appear.
// Enabled devices with keys A, B, A give two groups: A with the first and third device, then B
// with the second.
std::vector<DeviceGroup> group_enabled_devices(std::span<const DeviceSpec> devices) {
  std::vector<DeviceGroup> groups;
  for (const DeviceSpec& device : devices) {
    if (!device.enabled) continue;
    PhysicalDriverKey key(device.type, device.connection.kind);
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const DeviceGroup& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back(DeviceGroup{std::move(key), {}});
      // Appending may reallocate the vector and invalidates the end iterator, so the iterator is
      // taken again before the device is added.
      group = std::prev(groups.end());
    }
    group->devices.push_back(device);
  }
  return groups;
}

}  // namespace

// The label comes first here but last in require_services; both are string views, and only the
// types of the other arguments keep the two orders apart.
std::expected<void, SystemBuildError> SystemBuilder::require_declared_services(
    std::string_view factory_label, std::span<const ServiceDescriptor> required,
    const TypedRegistry& services) {
  if (auto checked = require_services(services, required, factory_label); !checked) {
    return std::unexpected(SystemBuildError(SystemBuildError::ServiceResolution{std::move(checked.error())}));
  }
  return {};
}

std::expected<BeforeExecuteHooks, SystemBuildError> SystemBuilder::collect_before_execute_hooks(
    const TypedRegistry& extensions, const TypedRegistry& services, const MovraConfig& config,
    const DeviceCatalog& device_catalog, const std::shared_ptr<TopicBuffer>& topic_buffer,
    const DiagnosticsHub& diagnostics, const DebugTraceRecorder& recorder) {
  BeforeExecuteHooks hooks;
  for (const auto& entry : extensions.all<BeforeExecuteFactoryKind>()) {
    const FactoryRegistration<BeforeExecuteFactory>& registration = entry.value();
    const std::string label = "before_execute_factory[" + entry.key() + "]";
    // The check comes before the services are handed over and the factory is called, so a factory
    // never runs with a declared service missing.
    if (auto checked = require_declared_services(label, *registration.required_services, services);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const BeforeExecuteContext context{
        .config = config,
        .device_catalog = device_catalog,
        .topic_buffer = topic_buffer,
        .diagnostics = diagnostics,
        .services = registration.services(services),
        .debug_trace = recorder_if_active(recorder),
    };
    auto made = (*registration.factory)(context);
    if (!made) {
      // The plain key, not the bracketed label.
      return std::unexpected(SystemBuildError(SystemBuildError::ServiceResolution{
          ServiceResolutionError::FactoryFailed{entry.key(), std::move(made.error())}}));
    }
    // A factory may return an empty list, which adds nothing. Hooks are moved out one by one, so
    // those of earlier factories stay in front.
    for (auto& hook : *made) {
      if (!hook) throw InvariantFailure("before-execute factories return hooks");
      hooks.push_back(std::move(hook));
    }
  }
  return hooks;
}

std::expected<PhysicalDeviceSet, SystemBuildError> SystemBuilder::build_physical_devices(
    std::span<const DeviceSpec> devices, const TypedRegistry& extensions, const TypedRegistry& services,
    const DiagnosticsHub& diagnostics, const DebugTraceRecorder& recorder,
    const std::shared_ptr<TopicBuffer>& topic_buffer) {
  PhysicalDeviceSet built;
  // Served sources in the order they were recorded, so that the coverage
  // check names the same source every time.
  std::vector<SourceId> served;
  // One context serves every source of every driver. The hub and recorder are copied into shared
  // pointers so that a driver keeping the context does not depend on this call's reference
  // parameters.
  const DeviceRuntimeContext runtime_context{
      .topic_buffer = topic_buffer,
      .diagnostics = std::make_shared<DiagnosticsHub>(diagnostics),
      .debug_trace = recorder.is_active() ? std::make_shared<DebugTraceRecorder>(recorder) : nullptr,
  };

  for (const DeviceGroup& group : group_enabled_devices(devices)) {
    const auto registrations = extensions.registrations<PhysicalDriverFactoryKind>(group.key);
    // Exactly one factory must match the type and connection kind; none and several give the same
    // error.
    if (registrations.size() != 1) {
      return std::unexpected(SystemBuildError(SystemBuildError::Registry{RegistryError(
          RegistryError::MissingDriverFactory{group.key.device_type(), group.key.connection_kind()})}));
    }
    // A copy of the shared factory and its requirements.
    const FactoryRegistration<PhysicalDriverFactory> registration = registrations.front().value;
    const std::string label = "physical_driver_factory[" + group.key.text() + "]";
    if (auto checked = require_declared_services(label, *registration.required_services, services);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const FactoryServices factory_services = registration.services(services);
    auto made = (*registration.factory)(group.devices, factory_services);
    if (!made) {
      const DriverFactoryError& error = made.error();
      // The factory may name the subject itself; otherwise the group's first source stands in for
      // the whole group.
      std::string subject = error.label().value_or(group.devices.front().source.text());
      if (const auto* device_error = std::get_if<DeviceRuntimeError>(&error.failure())) {
        return std::unexpected(
            SystemBuildError(SystemBuildError::DriverConstruction{std::move(subject), *device_error}));
      }
      return std::unexpected(SystemBuildError(SystemBuildError::CapabilityRegistration{
          std::move(subject), std::get<RegistryError>(error.failure())}));
    }

    for (const std::shared_ptr<PhysicalDevice>& device : *made) {
      if (!device) throw InvariantFailure("physical driver factories return devices");
      // Each device's driver is wrapped once, and all the device's outputs share that wrapper.
      auto driver = SharedPhysicalDriver::create(device->take_driver());
      std::vector<SourceId> sources;
      for (DeviceCapabilities& output : device->take_outputs()) {
        const SourceId source = output.record.source;
        // The map spans all groups, so a source served by two different devices is caught too. The
        // test precedes attach_runtime, so no source is attached twice.
        if (!built.source_devices.emplace(source, device->id()).second) {
          return std::unexpected(driver_construction(source.text(), std::string(kDuplicateOutputSource)));
        }
        served.push_back(source);
        // The handle is built from the record before the record is moved into the entry below;
        // swapping the two would read a moved-from record.
        auto handle = std::make_unique<PhysicalSourceHandle>(output.record, driver);
        driver->attach_runtime(source, runtime_context);
        sources.push_back(source);
        output.capabilities.freeze();
        built.physical_sources.emplace(
            source,
            PhysicalSourceEntry{std::move(output.record), std::move(output.capabilities), std::move(handle)});
      }
      // Catches two devices that share an id but serve different sources, which the source check
      // lets through. It follows the output loop so the error can name the device's first source;
      // without outputs the subject is empty.
      if (built.physical_devices.contains(device->id())) {
        const std::string subject = sources.empty() ? std::string() : sources.front().text();
        return std::unexpected(driver_construction(subject, "duplicate physical device id " + device->id()));
      }
      built.physical_devices.emplace(device->id(),
                                     PhysicalDeviceEntry{std::move(sources), std::move(driver)});
    }
  }

  // Follows the configuration, not the groups, whose order can differ when types or connection
  // kinds alternate.
  for (const DeviceSpec& device : devices) {
    if (device.enabled) built.device_order.push_back(device.source);
  }

  // Coverage, both ways: an enabled source nobody serves is named first,
  // else a served source that is not enabled.
  const std::unordered_set<SourceId> enabled(built.device_order.begin(), built.device_order.end());
  // With left and right enabled but left and aux served, this loop reports right. If left, right
  // and aux are served, it passes and the next loop reports aux.
  for (const SourceId& source : built.device_order) {
    if (!built.source_devices.contains(source)) {
      return std::unexpected(driver_construction(source.text(), std::string(kUncoveredEnabledSource)));
    }
  }
  for (const SourceId& source : served) {
    if (!enabled.contains(source)) {
      return std::unexpected(driver_construction(source.text(), std::string(kUncoveredEnabledSource)));
    }
  }

  // A device takes its place from its first enabled source: sources on devices A, B, A give the
  // order A, B. The lookup cannot fail, because the coverage check has passed.
  std::unordered_set<std::string> placed;
  for (const SourceId& source : built.device_order) {
    const std::string& device = built.source_devices.at(source);
    if (placed.insert(device).second) built.physical_device_order.push_back(device);
  }
  return built;
}

std::expected<RuntimeTaskSet, SystemBuildError> SystemBuilder::build_runtime_tasks(
    std::span<const DeviceSpec> devices, const TypedRegistry& extensions, const TypedRegistry& services,
    const PhysicalSourceMap& physical_sources, const DiagnosticsHub& diagnostics,
    const DebugTraceRecorder& recorder, const std::shared_ptr<TopicBuffer>& topic_buffer) {
  RuntimeTaskSet built;
  for (const DeviceSpec& device : devices) {
    if (!device.enabled) continue;
    // The key is the type alone, so devices of one type share a task factory even when their
    // connection kinds, and thus their driver factories, differ.
    const auto registrations = extensions.registrations<RuntimeTaskFactoryKind>(device.type.text());
    if (registrations.size() != 1) {
      return std::unexpected(SystemBuildError(
          SystemBuildError::Registry{RegistryError(RegistryError::MissingRuntimeTaskFactory{device.type})}));
    }
    const FactoryRegistration<RuntimeTaskFactory> registration = registrations.front().value;
    const auto entry = physical_sources.find(device.source);
    // A missing entry means the steps ran in the wrong order, not that the configuration is bad,
    // so it throws instead of returning a build error.
    if (entry == physical_sources.end()) throw InvariantFailure(std::string(kRuntimeTasksBeforeDevices));
    const std::string label = "runtime_task_factory[" + device.type.text() + "]";
    if (auto checked = require_declared_services(label, *registration.required_services, services);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const RuntimeTaskBuildContext context{
        .topic_buffer = topic_buffer,
        .diagnostics = diagnostics,
        .services = registration.services(services),
        .debug_trace = recorder_if_active(recorder),
    };
    auto made = (*registration.factory)(device, entry->second, context);
    if (!made) return std::unexpected(driver_construction(device.source.text(), std::move(made.error())));

    for (std::shared_ptr<RuntimeTask>& task : *made) {
      if (!task) throw InvariantFailure("runtime task factories return tasks");
      std::string task_label = task->name() + "." + device.source.text();
      const double period = task->tick_period();
      // NaN needs its own test because every ordered comparison with it is false, so the check for
      // negatives would let it through. A period of 0.0 is accepted.
      if (std::isnan(period) || std::isinf(period) || period < 0.0) {
        return std::unexpected(SystemBuildError(SystemBuildError::RuntimeSchedule{
            RuntimeScheduleError::InvalidPeriod{std::move(task_label), period}}));
      }
      // Tested before the three containers are touched, so they always hold the same labels. The
      // source is part of the label, so only tasks of the same name on the same source collide.
      if (built.installed.contains(task_label)) {
        return std::unexpected(
            driver_construction(device.source.text(), "duplicate runtime task " + task_label));
      }
      built.task_order.push_back(task_label);
      built.task_sources.emplace(task_label, device.source);
      // This insertion comes last because it moves the label, which the two lines above still
      // copy.
      built.installed.emplace(std::move(task_label), std::move(task));
    }
  }
  return built;
}

}  // namespace movra
