#pragma once
// Factories for the glove stand-in module (GloveLikeModule) that build real
// fake devices and tasks, so a system can be resolved and run end to end in
// tests. The rig's state is shared with every factory it hands out, so the
// test keeps seeing the drivers' scripts and the factory calls after the
// factories were registered.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/registry/testing/test_modules.hpp"
#include "core/system/physical_device.hpp"
#include "core/system/testing/fake_driver.hpp"
#include "core/system/testing/fake_task.hpp"

namespace movra::testing {

struct FakeGloveRigState {
  // Driver scripts by physical device identifier.
  std::map<std::string, std::shared_ptr<FakeDriverScript>> scripts;
  // The sources of each driver factory call, in call order.
  std::vector<std::vector<std::string>> driver_calls;
  // Journal of every task the rig made.
  std::shared_ptr<TaskJournal> journal = std::make_shared<TaskJournal>();
  // The tasks by label.
  std::map<std::string, std::shared_ptr<FakeRuntimeTask>> tasks;
  // Groups served by one receiver device (identifier "receiver"); otherwise
  // each glove is its own device, identified by its source.
  bool receiver = false;
  double task_period = 0.01;
};

class FakeGloveRig {
 public:
  FakeGloveRig() : state_(std::make_shared<FakeGloveRigState>()) {}

  [[nodiscard]] FakeGloveRigState& state() const noexcept { return *state_; }

  // One FakePhysicalDriver per device (or per group, with `receiver`); one
  // output per configured device, with its record.
  [[nodiscard]] PhysicalDriverFactory driver_factory() const {
    return [state = state_](std::span<const DeviceSpec> devices, const FactoryServices&)
               -> std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> {
      std::vector<std::string> call;
      for (const auto& device : devices) call.push_back(device.source.text());
      state->driver_calls.push_back(call);
      std::vector<std::shared_ptr<PhysicalDevice>> built;
      auto make = [&](const std::string& id,
                      std::span<const DeviceSpec> served) -> std::optional<DriverFactoryError> {
        auto script = std::make_shared<FakeDriverScript>();
        state->scripts[id] = script;
        std::vector<DeviceCapabilities> outputs;
        for (const auto& device : served) outputs.push_back(DeviceCapabilities::create(device));
        auto device =
            PhysicalDevice::create(id, std::make_unique<FakePhysicalDriver>(script), std::move(outputs));
        if (!device) return DriverFactoryError(DeviceRuntimeError(device.error()), id);
        built.push_back(std::make_shared<PhysicalDevice>(std::move(*device)));
        return std::nullopt;
      };
      if (state->receiver) {
        if (auto failed = make("receiver", devices)) return std::unexpected(std::move(*failed));
      } else {
        for (std::size_t i = 0; i < devices.size(); ++i) {
          if (auto failed = make(devices[i].source.text(), devices.subspan(i, 1))) {
            return std::unexpected(std::move(*failed));
          }
        }
      }
      return built;
    };
  }

  // One "glove_retargeting" task per device.
  [[nodiscard]] RuntimeTaskFactory task_factory() const {
    return [state = state_](const DeviceSpec& device, const PhysicalSourceEntry&,
                            const RuntimeTaskBuildContext&)
               -> std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string> {
      auto task = std::make_shared<FakeRuntimeTask>("glove_retargeting", state->task_period, state->journal);
      state->tasks["glove_retargeting." + device.source.text()] = task;
      return std::vector<std::shared_ptr<RuntimeTask>>{task};
    };
  }

  // Both driver factories and the task factory; no hooks.
  [[nodiscard]] GloveLikeFactories factories() const {
    return GloveLikeFactories{
        .serial_driver = driver_factory(),
        .external_driver = driver_factory(),
        .runtime_tasks = task_factory(),
        .before_execute = {},
    };
  }

 private:
  std::shared_ptr<FakeGloveRigState> state_;
};

}  // namespace movra::testing
