#pragma once
// Factories for the glove stand-in module (GloveLikeModule) that build real
// fake devices and tasks, so a system can be resolved and run end to end in
// tests. The rig's state is shared with every factory it hands out, so the
// test keeps seeing the drivers' scripts and the factory calls after the
// factories were registered.
//
// One rig may serve several instances built and run on several threads at
// once: the factories write the shared maps under the state's lock, and each
// task logs into a journal of its own (a task is only ever called under its
// instance's runtime lock). A test reads the maps once no instance is being
// built, or takes `lock` itself.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/device/physical_device.hpp"
#include "core/device/testing/fake_driver.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_task.hpp"

namespace movra::testing {

struct FakeGloveRigState {
  // Held by the factories while they write the fields below.
  std::mutex lock;
  // Driver scripts by physical device identifier (the latest build's).
  std::map<std::string, std::shared_ptr<FakeDriverScript>> scripts;
  // The sources of each driver factory call, in call order.
  std::vector<std::vector<std::string>> driver_calls;
  // The tasks by label (the latest build's); each has its own journal.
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
