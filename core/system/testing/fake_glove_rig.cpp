// The rig's factories, compiled once for every test program that links the
// testing library rather than in each test file.

#include "core/system/testing/fake_glove_rig.hpp"

namespace movra::testing {

// One FakePhysicalDriver per device (or per group, with `receiver`); one
// output per configured device, with its record.
PhysicalDriverFactory FakeGloveRig::driver_factory() const {
  return [state = state_](std::span<const DeviceSpec> devices, const FactoryServices&)
             -> std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> {
    std::vector<std::string> call;
    for (const auto& device : devices) call.push_back(device.source.text());
    std::lock_guard<std::mutex> held(state->lock);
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
RuntimeTaskFactory FakeGloveRig::task_factory() const {
  return
      [state = state_](const DeviceSpec& device, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&)
          -> std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string> {
        std::lock_guard<std::mutex> held(state->lock);
        auto task = std::make_shared<FakeRuntimeTask>("glove_retargeting", state->task_period);
        // The task replaced here may belong to another instance, which keeps it.
        state->tasks["glove_retargeting." + device.source.text()] = task;
        return std::vector<std::shared_ptr<RuntimeTask>>{task};
      };
}

// Both driver factories and the task factory; no hooks.
GloveLikeFactories FakeGloveRig::factories() const {
  return GloveLikeFactories{
      .serial_driver = driver_factory(),
      .external_driver = driver_factory(),
      .runtime_tasks = task_factory(),
      .before_execute = {},
  };
}

}  // namespace movra::testing
