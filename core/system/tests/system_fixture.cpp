// The system test world's bodies, compiled once for the test program rather
// than in each test file that uses the world.

#include "core/system/tests/system_fixture.hpp"

namespace movra::testing {

// Builds the planned devices with fake drivers; an output of a configured
// source carries that device's record, any other a fresh glove record.
PhysicalDriverFactory planned_factory(std::vector<PlannedDevice> plan, std::shared_ptr<FactoryLog> log) {
  // The closure owns the plan and shares the log, so it can run after this function has returned.
  // It reads the plan without changing it, so each call builds fresh devices from the same plan.
  return [plan = std::move(plan), log](std::span<const DeviceSpec> devices, const FactoryServices&)
             -> std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> {
    std::vector<std::string> call;
    for (const auto& d : devices) call.push_back(d.source.text());
    // Logged before anything is built, so a call that fails below still shows in calls.
    log->calls.push_back(call);
    std::vector<std::shared_ptr<PhysicalDevice>> built;
    for (const PlannedDevice& planned : plan) {
      std::vector<DeviceCapabilities> outputs;
      for (const std::string& source : planned.sources) {
        // Starts as the fallback record; the loop over the configured devices replaces it on a
        // match. If two configured devices share the source, the later one wins.
        DeviceSpec record = device_spec(source);
        for (const auto& d : devices) {
          if (d.source.text() == source) record = d;
        }
        outputs.push_back(DeviceCapabilities::create(record));
      }
      auto script = std::make_shared<FakeDriverScript>();
      // The driver and the log get the same script object, so a test can reach it by planned id. A
      // repeated id or a second call replaces the entry, leaving the newest script.
      log->scripts[planned.id] = script;
      auto device = PhysicalDevice::create(planned.id, std::make_unique<FakePhysicalDriver>(script),
                                           std::move(outputs));
      // The first failure ends the call with an error naming the planned id; devices built so far
      // are dropped with the vector.
      if (!device) return std::unexpected(DriverFactoryError(DeviceRuntimeError(device.error()), planned.id));
      built.push_back(std::make_shared<PhysicalDevice>(std::move(*device)));
    }
    return built;
  };
}

// One device per configured device, identified by its source.
PhysicalDriverFactory per_device_factory(std::shared_ptr<FactoryLog> log) {
  return [log](std::span<const DeviceSpec> devices, const FactoryServices& services) {
    std::vector<PlannedDevice> plan;
    // The id and the single output share one text, so sources a and b give the plan {a, {a}}, {b,
    // {b}} and each output finds its configured record.
    for (const auto& d : devices) plan.push_back({d.source.text(), {d.source.text()}});
    // The planned factory is made and run at once, which adds one entry to calls and keys the
    // scripts by source.
    return planned_factory(plan, log)(devices, services);
  };
}

DeviceSpec disabled(DeviceSpec record) {
  record.enabled = false;
  return record;
}

// Only the service registry is frozen; extensions stays open because the register functions add to
// it later.
SystemWorld::SystemWorld() { services.freeze(); }
SystemWorld::~SystemWorld() = default;

void SystemWorld::register_driver(const std::string& kind, PhysicalDriverFactory factory,
                                  std::vector<ServiceDescriptor> required) {
  auto key = PhysicalDriverKey::from_texts("glove", kind);
  // ASSERT_TRUE returns from this function only, so the test body goes on after a failure. The
  // check also guards the dereference of key below.
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(extensions
                  .register_<PhysicalDriverFactoryKind>(
                      provider, *key,
                      FactoryRegistration<PhysicalDriverFactory>(std::move(factory), std::move(required)))
                  .has_value());
}

void SystemWorld::register_tasks(RuntimeTaskFactory factory, std::vector<ServiceDescriptor> required) {
  ASSERT_TRUE(extensions
                  .register_<RuntimeTaskFactoryKind>(
                      provider, "glove",
                      FactoryRegistration<RuntimeTaskFactory>(std::move(factory), std::move(required)))
                  .has_value());
}

std::expected<PhysicalDeviceSet, SystemBuildError> SystemWorld::build_devices() {
  // Reads devices and extensions as they are now, so a test fills both before calling.
  return SystemBuilder::build_physical_devices(devices, extensions, services, hub, recorder, buffer);
}

std::expected<RuntimeTaskSet, SystemBuildError> SystemWorld::build_tasks(const PhysicalDeviceSet& set) {
  return SystemBuilder::build_runtime_tasks(devices, extensions, services, set.physical_sources, hub,
                                            recorder, buffer);
}

// A robot system over what the registered factories build.
RobotSystem SystemWorld::make_system(OperationAdmission admission) {
  auto set = build_devices();
  // ASSERT_TRUE needs a void function, so a failed build throws here, and GoogleTest reports the
  // exception as a test failure.
  if (!set) throw std::runtime_error(set.error().message());
  auto tasks = build_tasks(*set);
  if (!tasks) throw std::runtime_error(tasks.error().message());
  MovraConfig config;
  config.devices = devices;
  // The system gets new, empty registries, not the ones the factories were registered in, while
  // buffer, recorder and hub come from the world. The set can be moved only now, since build_tasks
  // has already read its sources.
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

}  // namespace movra::testing
