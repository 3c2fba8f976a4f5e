/*
 * Connects the glove code to the SDK's module interface. Registration installs the serial and
 * external driver factories, the source pattern matcher and the task factory, plus the terminal
 * hook when retargeting is chosen. The remaining methods mostly forward to the glove functions
 * that validate entries, resolve selectors, prepare devices and record identities. The serial
 * factory holder is the shared state: preparation and the registered serial driver factory both
 * use the same one.
 */
#include "glove/module/glove_module.hpp"

#include <utility>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/system/robot_system.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/module/device_config.hpp"
#include "glove/module/external_driver_factory.hpp"
#include "glove/module/serial_driver_factory.hpp"
#include "glove/runtime_task/retargeting_task.hpp"
#include "glove/serial/preparation/direct.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "platform/invariant.hpp"
#include "terminal/hook/terminal_hook.hpp"

namespace movra {

// Throws on rejection because the name is a fixed literal and no configuration can cause the
// failure.
DeviceType glove_device_type() {
  auto type = DeviceType::create("glove");
  if (!type) throw InvariantFailure("glove is a valid device type");
  return std::move(*type);
}

bool is_glove_device(const DeviceType& type) { return type == glove_device_type(); }

bool is_glove_device(const DeviceSpec& device) { return is_glove_device(device.type); }

GloveModule::GloveModule(GloveTaskFactory task_factory)
    : GloveModule(make_serial_factory_lock(
                      std::make_unique<SystemSerialFactory>(nullptr, system_glove_discovery_run())),
                  prepare_glove_devices, task_factory) {}

GloveModule::GloveModule(std::shared_ptr<SerialFactoryLock> serial_factory, GlovePreparation preparation,
                         GloveTaskFactory task_factory)
    : serial_factory_(std::move(serial_factory)),
      preparation_(std::move(preparation)),
      task_factory_(task_factory) {}

// Stops at the first refused registration and returns its error; registrations made before it are
// not undone here.
std::expected<void, RegistryError> GloveModule::register_(ModuleRegistrar& registrar) {
  auto serial = ConnectionType::create("serial");
  if (!serial) throw InvariantFailure("serial is a valid connection type");
  // The lambda captures this copy of the pointer instead of the module itself, so the registered
  // factory keeps the holder alive and does not depend on this module object's lifetime.
  std::shared_ptr<SerialFactoryLock> serial_factory = serial_factory_;
  if (auto done = registrar.register_<PhysicalDriverFactoryKind>(
          PhysicalDriverKey(glove_device_type(), std::move(*serial)),
          FactoryRegistration<PhysicalDriverFactory>(PhysicalDriverFactory(
              [serial_factory](std::span<const DeviceSpec> devices, const FactoryServices&) {
                return serial_driver_factory(devices, serial_factory);
              })));
      !done) {
    return done;
  }
  auto external = ConnectionType::create("external");
  if (!external) throw InvariantFailure("external is a valid connection type");
  if (auto done = registrar.register_<PhysicalDriverFactoryKind>(
          PhysicalDriverKey(glove_device_type(), std::move(*external)),
          FactoryRegistration<PhysicalDriverFactory>(
              PhysicalDriverFactory([](std::span<const DeviceSpec> devices, const FactoryServices&) {
                return external_driver_factory(devices);
              })));
      !done) {
    return done;
  }
  if (auto done = registrar.register_<SourcePatternMatcherKind>(
          "glove", std::make_shared<const GloveSourcePatternMatcher>());
      !done) {
    return done;
  }
  if (task_factory_ == GloveTaskFactory::None) {
    return registrar.register_<RuntimeTaskFactoryKind>(
        "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory(
                     [](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
                       // Empty braces make a successful result holding an empty vector, so a glove
                       // gets no tasks and no error is raised.
                       return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>{};
                     })));
  }
  // The service list is registered along with the factory, which is why this path is left out for
  // an instance that has no algorithm services.
  if (auto done = registrar.register_<RuntimeTaskFactoryKind>(
          "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory(retargeting_task_factory),
                                                           retargeting_task_services()));
      !done) {
    return done;
  }
  return registrar.register_<BeforeExecuteFactoryKind>(
      "glove-terminal", FactoryRegistration<BeforeExecuteFactory>(terminal::terminal_hook_factory(),
                                                                  terminal::terminal_hook_services()));
}

// The result is inverted compared with the compile step: a value is the error message, and nullopt
// means the entries were accepted. The entries are also normalized in place, although the method
// itself is const.
std::optional<std::string> GloveModule::validate_devices(std::span<json::Value> devices) const {
  if (auto compiled = compile_glove_devices(devices); !compiled) return compiled.error().message();
  return std::nullopt;
}

std::expected<std::optional<TargetSourceResolution>, Refusal> GloveModule::resolve_target_source(
    std::span<const json::Value> devices, const json::Value& selector) const {
  return resolve_glove_target_source(devices, selector);
}

std::expected<void, DevicePreparationFailure> GloveModule::prepare_devices(json::Value& config,
                                                                           const DebugTraceRecorder& recorder,
                                                                           const DiagnosticsHub& hub) {
  // Calling an empty std::function would throw, so a missing preparation is treated as success
  // here.
  if (!preparation_) return {};
  auto prepared = preparation_(config, serial_factory_, recorder, hub);
  if (!prepared) {
    // The event is an additional report. The same failure is still returned below, so the caller
    // has to handle it as well.
    DiagnosticEvent event = DiagnosticEvent::create(DiagnosticLevel::Error, "glove_connection_failed",
                                                    prepared.error().message, std::nullopt, std::nullopt, {});
    event.target = "glove";
    // The hub arrives as const, so the event is emitted through a local copy.
    DiagnosticsHub emitter = hub;
    emitter.emit(std::move(event));
  }
  return prepared;
}

void GloveModule::after_system_built(const RobotSystem& system, const DebugTraceRecorder& recorder) {
  // Reads the devices from the finished system's own configuration, so it can run only once the
  // system has been built.
  emit_glove_identity_resolved(system.config().devices, recorder);
}

}  // namespace movra
