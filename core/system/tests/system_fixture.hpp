#pragma once
// A small world for the builder and robot system tests: a topic buffer, a
// hub, an empty recorder, the two registries and driver factories that build
// fake devices by plan.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/system/robot_system.hpp"
#include "core/system/system_builder.hpp"
#include "core/system/testing/fake_driver.hpp"
#include "core/system/testing/fake_task.hpp"

namespace movra::testing {

// One device a planned factory builds: its identifier and the sources of
// its outputs.
struct PlannedDevice {
  std::string id;
  std::vector<std::string> sources;
};

struct FactoryLog {
  // The sources handed to each driver factory call.
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, std::shared_ptr<FakeDriverScript>> scripts;
};

// Builds the planned devices with fake drivers; an output of a configured
// source carries that device's record, any other a fresh glove record.
inline PhysicalDriverFactory planned_factory(std::vector<PlannedDevice> plan,
                                             std::shared_ptr<FactoryLog> log) {
  return [plan = std::move(plan), log](std::span<const DeviceSpec> devices, const FactoryServices&)
             -> std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> {
    std::vector<std::string> call;
    for (const auto& d : devices) call.push_back(d.source.text());
    log->calls.push_back(call);
    std::vector<std::shared_ptr<PhysicalDevice>> built;
    for (const PlannedDevice& planned : plan) {
      std::vector<DeviceCapabilities> outputs;
      for (const std::string& source : planned.sources) {
        DeviceSpec record = device_spec(source);
        for (const auto& d : devices) {
          if (d.source.text() == source) record = d;
        }
        outputs.push_back(DeviceCapabilities::create(record));
      }
      auto script = std::make_shared<FakeDriverScript>();
      log->scripts[planned.id] = script;
      auto device = PhysicalDevice::create(planned.id, std::make_unique<FakePhysicalDriver>(script),
                                           std::move(outputs));
      if (!device) return std::unexpected(DriverFactoryError(DeviceRuntimeError(device.error()), planned.id));
      built.push_back(std::make_shared<PhysicalDevice>(std::move(*device)));
    }
    return built;
  };
}

// One device per configured device, identified by its source.
inline PhysicalDriverFactory per_device_factory(std::shared_ptr<FactoryLog> log) {
  return [log](std::span<const DeviceSpec> devices, const FactoryServices& services) {
    std::vector<PlannedDevice> plan;
    for (const auto& d : devices) plan.push_back({d.source.text(), {d.source.text()}});
    return planned_factory(plan, log)(devices, services);
  };
}

inline DeviceSpec disabled(DeviceSpec record) {
  record.enabled = false;
  return record;
}

class SystemWorld : public ::testing::Test {
 protected:
  SystemWorld() { services.freeze(); }

  void register_driver(const std::string& kind, PhysicalDriverFactory factory,
                       std::vector<ServiceDescriptor> required = {}) {
    auto key = PhysicalDriverKey::from_texts("glove", kind);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(extensions
                    .register_<PhysicalDriverFactoryKind>(
                        provider, *key,
                        FactoryRegistration<PhysicalDriverFactory>(std::move(factory), std::move(required)))
                    .has_value());
  }

  void register_tasks(RuntimeTaskFactory factory, std::vector<ServiceDescriptor> required = {}) {
    ASSERT_TRUE(extensions
                    .register_<RuntimeTaskFactoryKind>(
                        provider, "glove",
                        FactoryRegistration<RuntimeTaskFactory>(std::move(factory), std::move(required)))
                    .has_value());
  }

  std::expected<PhysicalDeviceSet, SystemBuildError> build_devices() {
    return SystemBuilder::build_physical_devices(devices, extensions, services, hub, recorder, buffer);
  }

  std::expected<RuntimeTaskSet, SystemBuildError> build_tasks(const PhysicalDeviceSet& set) {
    return SystemBuilder::build_runtime_tasks(devices, extensions, services, set.physical_sources, hub,
                                              recorder, buffer);
  }

  // A robot system over what the registered factories build.
  RobotSystem make_system(OperationAdmission admission) {
    auto set = build_devices();
    if (!set) throw std::runtime_error(set.error().message());
    auto tasks = build_tasks(*set);
    if (!tasks) throw std::runtime_error(tasks.error().message());
    MovraConfig config;
    config.devices = devices;
    return RobotSystem::create(RobotSystemParts{
        .config = std::move(config),
        .extension_registry = TypedRegistry::create("extension"),
        .service_registry = TypedRegistry::create("service"),
        .topic_buffer = buffer,
        .debug_trace = recorder,
        .diagnostics = hub,
        .admission = std::move(admission),
        .devices = std::move(*set),
        .before_execute_hooks = {},
        .scheduler = RuntimeScheduler::create(std::move(tasks->task_order), std::move(tasks->installed),
                                              std::move(tasks->task_sources)),
        .runtime_observers = std::nullopt,
    });
  }

  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(128);
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  DebugTraceRecorder recorder;
  ProviderId provider = *ProviderId::create("glove");
  TypedRegistry extensions = TypedRegistry::create("extension");
  TypedRegistry services = TypedRegistry::create("service");
  std::vector<DeviceSpec> devices;
  std::shared_ptr<FactoryLog> log = std::make_shared<FactoryLog>();
};

}  // namespace movra::testing
