// The builder's three steps: devices with their coverage and duplicate
// checks, runtime tasks, before-execute hooks.

#include "core/system/system_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/system/tests/system_fixture.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using testing::device_spec;
using testing::disabled;
using testing::FakeRuntimeTask;
using testing::per_device_factory;
using testing::planned_factory;
using testing::PlannedDevice;
using testing::source_id;

// Turns source ids into plain strings in the same order, so expectations can be written as string
// lists and a failed comparison prints readable names.
std::vector<std::string> texts(const std::vector<SourceId>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.text());
  return out;
}

class BuildDevices : public testing::SystemWorld {};

// The configured order is left, solo, off, right, so the two gloves of the receiver are not
// neighbours. The test follows that mix through grouping by driver, the order lists, the source
// table and the ownership of the driver.
TEST_F(BuildDevices, AReceiverServesItsGlovesFromOneFactoryCall) {
  devices = {device_spec("left"), device_spec("solo", "external"), disabled(device_spec("off")),
             device_spec("right")};
  register_driver("serial", planned_factory({{"receiver", {"left", "right"}}}, log));
  register_driver("external", per_device_factory(log));

  auto set = build_devices();
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // One call per group, in the order of its first device; the disabled glove
  // is never handed over.
  EXPECT_EQ(log->calls, (std::vector<std::vector<std::string>>{{"left", "right"}, {"solo"}}));
  // Two orders are kept. Sources follow the configuration with the disabled one dropped, so solo
  // stays between left and right, while physical devices follow the factory calls, which puts
  // receiver before solo.
  EXPECT_EQ(texts(set->device_order), (std::vector<std::string>{"left", "solo", "right"}));
  EXPECT_EQ(set->physical_device_order, (std::vector<std::string>{"receiver", "solo"}));
  EXPECT_EQ(texts(set->physical_devices.at("receiver").sources), (std::vector<std::string>{"left", "right"}));
  // The map leads from a source back to the device that serves it. The id is "receiver" and not
  // "right", because one device can serve several sources.
  EXPECT_EQ(set->source_devices.at(source_id("right")), "receiver");
  EXPECT_EQ(set->physical_sources.size(), 3u);
  EXPECT_FALSE(set->physical_sources.contains(source_id("off")));

  const PhysicalSourceEntry& left = set->physical_sources.at(source_id("left"));
  EXPECT_TRUE(left.capabilities.is_frozen());
  EXPECT_EQ(left.source->record().source.text(), "left");
  // The entry keeps the configured spec whole, not just its id, so later steps can read the device
  // settings from it.
  EXPECT_EQ(left.record, devices[0]);
  // Attached, never connected; the context carries the shared handles.
  const auto& script = *log->scripts.at("receiver");
  EXPECT_EQ(script.calls, (std::vector<std::string>{"attach_runtime left", "attach_runtime right"}));
  EXPECT_EQ(script.attached.at("left").topic_buffer, buffer);
  EXPECT_NE(script.attached.at("left").diagnostics, nullptr);
  // No debug trace was set up for this build, so the context hands on a null one. The diagnostics
  // handle above is expected to be there even so.
  EXPECT_EQ(script.attached.at("left").debug_trace, nullptr);
  // The device entry and the source handles share one driver.
  EXPECT_EQ(set->physical_devices.at("receiver").driver.use_count(), 3);
}

// With nothing enabled the build succeeds instead of failing, and the registered factory is not
// called with an empty group. The task step accepts the empty set too, although no task factory is
// registered, because the factory lookup is only needed once there is a device.
TEST_F(BuildDevices, AllDisabledBuildsAnEmptySet) {
  devices = {disabled(device_spec("left")), disabled(device_spec("right"))};
  register_driver("serial", per_device_factory(log));
  auto set = build_devices();
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(log->calls.empty());
  EXPECT_TRUE(set->device_order.empty());
  EXPECT_TRUE(set->physical_device_order.empty());
  EXPECT_TRUE(set->physical_devices.empty());
  auto tasks = build_tasks(*set);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->task_order.empty());
}

// Each plan breaks one rule about what a factory may return. The label in the message depends on
// the rule: coverage and duplicate-source failures name the source, a repeated device id names the
// source of the second device, and faults inside one device name that device, here a.
TEST_F(BuildDevices, CoverageAndDuplicateChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    std::vector<PlannedDevice> plan;
    std::string failure;
  } cases[] = {
      {"served source that is not configured",
       {"left"},
       {{"a", {"left", "ghost"}}},
       "driver construction failed for ghost: physical driver outputs must cover every enabled source "
       "exactly once"},
      {"enabled source nobody serves",
       {"left", "right"},
       {{"a", {"left"}}},
       "driver construction failed for right: physical driver outputs must cover every enabled source "
       "exactly once"},
      {"one source from two devices",
       {"left"},
       {{"a", {"left"}}, {"b", {"left"}}},
       "driver construction failed for left: physical driver outputs contain a duplicate source"},
      {"two devices with one identifier",
       {"left", "right"},
       {{"a", {"left"}}, {"a", {"right"}}},
       "driver construction failed for right: duplicate physical device id a"},
      {"device without outputs",
       {"left"},
       {{"a", {}}},
       "driver construction failed for a: physical driver must expose at least one source"},
      {"device repeating an output",
       {"left"},
       {{"a", {"left", "left"}}},
       "driver construction failed for a: physical driver exposes duplicate source left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the registry and the device list are reset
    // here. Each case then sees only its own factory under "serial".
    extensions = TypedRegistry::create("extension");
    devices.clear();
    for (const auto& s : c.configured) devices.push_back(device_spec(s));
    register_driver("serial", planned_factory(c.plan, log));
    auto set = build_devices();
    ASSERT_FALSE(set.has_value());
    // The error kind is checked as well as the text, since callers can branch on the kind.
    EXPECT_NE(set.error().get_if<SystemBuildError::DriverConstruction>(), nullptr);
    EXPECT_EQ(set.error().message(), c.failure);
  }
}

// One factory call covers left and right. An error without a label of its own is reported under
// the first device of the group, left, while an explicit label such as "Left glove" replaces it. A
// registry error gets the other message prefix.
TEST_F(BuildDevices, FactoryFailuresAreReportedUnderTheirLabel) {
  auto cause = std::make_shared<DeviceRuntimeError>("serial port busy");
  const RegistryError refused = RegistryError::MissingSourcePatternMatcher{"glove"};
  struct Case {
    DriverFactoryError error;
    std::string failure;
  } cases[] = {
      {DriverFactoryError(DeviceRuntimeError("port busy", cause)),
       "driver construction failed for left: port busy"},
      {DriverFactoryError(DeviceRuntimeError("port busy"), "Left glove"),
       "driver construction failed for Left glove: port busy"},
      {DriverFactoryError(refused), "capability registration failed for left: " + refused.message()},
  };
  devices = {device_spec("left"), device_spec("right")};
  for (const Case& c : cases) {
    extensions = TypedRegistry::create("extension");
    // The lambda holds a reference to the current case, so it may only run inside this iteration.
    // That holds because the build below is the only caller and the registry is replaced before
    // the next build.
    register_driver("serial", [&](std::span<const DeviceSpec>, const FactoryServices&) {
      return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>(std::unexpect,
                                                                                             c.error);
    });
    auto set = build_devices();
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), c.failure);
  }
  // The device error keeps its cause.
  extensions = TypedRegistry::create("extension");
  register_driver("serial", [&](std::span<const DeviceSpec>, const FactoryServices&) {
    return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>(
        std::unexpect, DriverFactoryError(DeviceRuntimeError("port busy", cause)));
  });
  auto set = build_devices();
  ASSERT_FALSE(set.has_value());
  // This compares pointers, so the cause must be the very object given to the factory and not a
  // copy with the same text.
  EXPECT_EQ(set.error().get_if<SystemBuildError::DriverConstruction>()->error.source(), cause);
}

// Both failures have to be found before a factory runs. The call log is shared by the two halves,
// so the one check at the end covers both.
TEST_F(BuildDevices, MissingFactoryAndMissingServiceComeBeforeAnyCall) {
  devices = {device_spec("left", "usb")};
  register_driver("serial", per_device_factory(log));
  auto set = build_devices();
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().get_if<SystemBuildError::Registry>(), nullptr);
  // The lookup key joins the device kind and the driver name, so a factory registered for serial
  // does not serve a usb device of the same kind.
  EXPECT_EQ(set.error().message(), "no driver factory registered for glove/usb");

  devices = {device_spec("left")};
  extensions = TypedRegistry::create("extension");
  // The factory itself would work, but it declares a service that the fixture does not provide.
  // The message names both the factory key and the missing service with its name in brackets.
  register_driver("serial", per_device_factory(log),
                  {ServiceDescriptor::of<RetargetingServiceKind>("default")});
  set = build_devices();
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().get_if<SystemBuildError::ServiceResolution>(), nullptr);
  EXPECT_EQ(set.error().message(),
            "service factory physical_driver_factory[glove/serial] requires missing service "
            "retargeting_service[default]");
  EXPECT_TRUE(log->calls.empty());
}

class BuildTasks : public testing::SystemWorld {
 protected:
  // Each device gets the tasks named here, with the given periods.
  void register_named_tasks(std::vector<std::pair<std::string, double>> named,
                            std::vector<ServiceDescriptor> required = {}) {
    // The factory ignores its arguments and gives every device the same list, so only the source
    // part of a label can tell the tasks of two devices apart. It captures the list by value
    // because it runs after this method has returned.
    register_tasks(
        [named](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
          std::vector<std::shared_ptr<RuntimeTask>> tasks;
          for (const auto& [name, period] : named)
            tasks.push_back(std::make_shared<FakeRuntimeTask>(name, period));
          return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>(std::move(tasks));
        },
        std::move(required));
  }
};

TEST_F(BuildTasks, TasksAreLabelledByNameAndSourceInCreationOrder) {
  devices = {device_spec("left"), disabled(device_spec("off")), device_spec("right")};
  register_driver("serial", per_device_factory(log));
  register_named_tasks({{"glove_retargeting", 0.0}, {"glove_imu", 0.01}});
  auto set = build_devices();
  ASSERT_TRUE(set.has_value());
  auto tasks = build_tasks(*set);
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  // Labels are the task name, a dot and the source. Two enabled devices with two tasks each give
  // four labels, grouped by device in configured order and, within a device, in the order the
  // factory returned them.
  EXPECT_EQ(tasks->task_order, (std::vector<std::string>{"glove_retargeting.left", "glove_imu.left",
                                                         "glove_retargeting.right", "glove_imu.right"}));
  EXPECT_EQ(tasks->task_sources.at("glove_imu.right").text(), "right");
  // The source is added only to the key. The task still reports its bare name.
  EXPECT_EQ(tasks->installed.at("glove_retargeting.left")->name(), "glove_retargeting");
  EXPECT_EQ(tasks->installed.size(), 4u);
}

// The periods must be finite and not negative, and labels must be unique. In the last case the
// periods 0.01 and 0.02 differ, but both tasks become glove_retargeting.left, so the second one is
// refused.
TEST_F(BuildTasks, Failures) {
  // NaN compares false with everything, so a plain test for a period below zero would let it
  // through. It needs its own case.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::pair<std::string, double>> named;
    std::string failure;
  } cases[] = {
      {{{"glove_retargeting", -1.0}}, "runtime task glove_retargeting.left has an invalid tick period: -1"},
      {{{"glove_retargeting", nan}}, "runtime task glove_retargeting.left has an invalid tick period: NaN"},
      {{{"glove_retargeting", inf}}, "runtime task glove_retargeting.left has an invalid tick period: inf"},
      {{{"glove_retargeting", 0.01}, {"glove_retargeting", 0.02}},
       "driver construction failed for left: duplicate runtime task glove_retargeting.left"},
  };
  devices = {device_spec("left")};
  register_driver("serial", per_device_factory(log));
  // The devices are built once and the set is reused for every case. The loop can drop the driver
  // factory with the old registry because the task step works from the finished set.
  auto set = build_devices();
  ASSERT_TRUE(set.has_value());
  for (const Case& c : cases) {
    extensions = TypedRegistry::create("extension");
    register_named_tasks(c.named);
    auto tasks = build_tasks(*set);
    ASSERT_FALSE(tasks.has_value());
    EXPECT_EQ(tasks.error().message(), c.failure);
  }
  // Negative zero is a period of zero.
  extensions = TypedRegistry::create("extension");
  // The sign bit is set, yet -0.0 < 0.0 is false. A check that looked at the sign bit instead of
  // comparing would wrongly refuse this period.
  register_named_tasks({{"glove_retargeting", -0.0}});
  EXPECT_TRUE(build_tasks(*set).has_value());
}

// Goes through the ways the task step can fail, in the order they are met: no factory for the
// kind, a missing service, an error from the factory. The same device set serves all three.
TEST_F(BuildTasks, FactoryLookupServicesAndFailure) {
  devices = {device_spec("left")};
  register_driver("serial", per_device_factory(log));
  auto set = build_devices();
  ASSERT_TRUE(set.has_value());

  auto tasks = build_tasks(*set);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(), "no runtime task factory registered for glove");

  extensions = TypedRegistry::create("extension");
  // The task list can stay empty because the service check fails before the factory is asked for
  // tasks.
  register_named_tasks({}, {ServiceDescriptor::of<CaptureInteractionServiceKind>("default")});
  tasks = build_tasks(*set);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(),
            "service factory runtime_task_factory[glove] requires missing service "
            "capture_interaction_service[default]");

  extensions = TypedRegistry::create("extension");
  // The factory reports a plain string, and the builder puts the label of the source in front of
  // it. That is why left appears twice in the expected message.
  register_tasks([](const DeviceSpec&, const PhysicalSourceEntry& entry, const RuntimeTaskBuildContext&) {
    return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>(
        std::unexpect, "no retargeting for " + entry.record.source.text());
  });
  tasks = build_tasks(*set);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(), "driver construction failed for left: no retargeting for left");

  // A device without its source entry is a build that skipped a step.
  PhysicalDeviceSet empty;
  // The configuration still lists left while the set has no entry for it. This is a mistake in the
  // calling order and not in the user's setup, so it is thrown instead of being returned as an
  // error.
  EXPECT_THROW((void)build_tasks(empty), InvariantFailure);
}

// A hook that does nothing, named for the order check.
class NamedHook final : public BeforeExecuteHook {
 public:
  explicit NamedHook(std::string name) : name(std::move(name)) {}
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext&) override {
    // The null pointer becomes the value of the expected, so this counts as a successful install
    // without a guard.
    return nullptr;
  }
  std::string name;
};

// Registers zeta before alpha, so registration order and alphabetical order disagree. Sorting by
// name would give a1, z1, z2 instead of z1, z2, a1. Hooks from one factory keep the order in which
// it returned them.
TEST_F(BuildDevices, HooksAreCollectedInRegistrationOrder) {
  auto factory = [](std::vector<std::string> names) {
    return FactoryRegistration<BeforeExecuteFactory>(
        BeforeExecuteFactory([names](const BeforeExecuteContext& context) {
          EXPECT_EQ(context.debug_trace, nullptr);
          std::vector<std::shared_ptr<BeforeExecuteHook>> hooks;
          for (const auto& n : names) hooks.push_back(std::make_shared<NamedHook>(n));
          return std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>(
              std::move(hooks));
        }));
  };
  ASSERT_TRUE(
      extensions.register_<BeforeExecuteFactoryKind>(provider, "zeta", factory({"z1", "z2"})).has_value());
  ASSERT_TRUE(extensions.register_<BeforeExecuteFactoryKind>(provider, "alpha", factory({"a1"})).has_value());
  const MovraConfig config;
  auto hooks =
      SystemBuilder::collect_before_execute_hooks(extensions, services, config, {}, buffer, hub, recorder);
  ASSERT_TRUE(hooks.has_value());
  std::vector<std::string> names;
  // The unchecked cast is valid because both registered factories create nothing but NamedHook
  // objects.
  for (const auto& h : *hooks) names.push_back(static_cast<const NamedHook&>(*h).name);
  EXPECT_EQ(names, (std::vector<std::string>{"z1", "z2", "a1"}));
}

}  // namespace
}  // namespace movra
