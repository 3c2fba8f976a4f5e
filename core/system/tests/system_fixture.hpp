#pragma once
// A small world for the builder and robot system tests: a topic buffer, a
// hub, an empty recorder, the two registries and driver factories that build
// fake devices by plan.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device/testing/fake_driver.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/system_builder.hpp"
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
PhysicalDriverFactory planned_factory(std::vector<PlannedDevice> plan, std::shared_ptr<FactoryLog> log);

// One device per configured device, identified by its source.
PhysicalDriverFactory per_device_factory(std::shared_ptr<FactoryLog> log);

DeviceSpec disabled(DeviceSpec record);

class SystemWorld : public ::testing::Test {
 protected:
  SystemWorld();
  ~SystemWorld() override;

  void register_driver(const std::string& kind, PhysicalDriverFactory factory,
                       std::vector<ServiceDescriptor> required = {});

  void register_tasks(RuntimeTaskFactory factory, std::vector<ServiceDescriptor> required = {});

  std::expected<PhysicalDeviceSet, SystemBuildError> build_devices();

  std::expected<RuntimeTaskSet, SystemBuildError> build_tasks(const PhysicalDeviceSet& set);

  // A robot system over what the registered factories build.
  RobotSystem make_system(OperationAdmission admission);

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
