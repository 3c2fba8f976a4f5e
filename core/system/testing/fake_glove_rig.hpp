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
#include "core/device/physical_device.hpp"
#include "core/device/testing/fake_driver.hpp"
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
  [[nodiscard]] PhysicalDriverFactory driver_factory() const;

  // One "glove_retargeting" task per device.
  [[nodiscard]] RuntimeTaskFactory task_factory() const;

  // Both driver factories and the task factory; no hooks.
  [[nodiscard]] GloveLikeFactories factories() const;

 private:
  std::shared_ptr<FakeGloveRigState> state_;
};

}  // namespace movra::testing
