#include "glove/module/glove_module.hpp"

#include <utility>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/system/robot_system.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/external/factory.hpp"
#include "glove/module/device_config.hpp"
#include "glove/module/serial_driver_factory.hpp"
#include "glove/serial/preparation/direct.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "platform/invariant.hpp"

namespace movra {

const std::array<std::string_view, 25> kHandSkeletonJointSuffixes = {
    "thumb_cmc_flexion",     "thumb_cmc_abduction", "thumb_cmc_opposition", "thumb_mcp_flexion",
    "thumb_mcp_abduction",   "thumb_ip_flexion",    "index_mcp_flexion",    "index_mcp_abduction",
    "index_pip_flexion",     "index_dip_flexion",   "middle_mcp_flexion",   "middle_mcp_abduction",
    "middle_pip_flexion",    "middle_dip_flexion",  "ring_cmc_cup",         "ring_mcp_flexion",
    "ring_mcp_abduction",    "ring_pip_flexion",    "ring_dip_flexion",     "little_cmc_cup",
    "little_cmc_opposition", "little_mcp_flexion",  "little_mcp_abduction", "little_pip_flexion",
    "little_dip_flexion",
};

DeviceType glove_device_type() {
  auto type = DeviceType::create("glove");
  if (!type) throw InvariantFailure("glove is a valid device type");
  return std::move(*type);
}

bool is_glove_device(const DeviceType& type) { return type == glove_device_type(); }

bool is_glove_device(const DeviceSpec& device) { return is_glove_device(device.type); }

bool is_unexpected_joint_name(std::string_view side, std::string_view joint) noexcept {
  if (joint.size() <= side.size() + 1 || !joint.starts_with(side) || joint[side.size()] != '_') return true;
  const std::string_view suffix = joint.substr(side.size() + 1);
  for (std::string_view known : kHandSkeletonJointSuffixes)
    if (suffix == known) return false;
  return true;
}

GloveModule::GloveModule()
    : GloveModule(make_serial_factory_lock(
                      std::make_unique<SystemSerialFactory>(nullptr, system_glove_discovery_run())),
                  prepare_glove_devices) {}

GloveModule::GloveModule(std::shared_ptr<SerialFactoryLock> serial_factory, GlovePreparation preparation)
    : serial_factory_(std::move(serial_factory)), preparation_(std::move(preparation)) {}

std::expected<void, RegistryError> GloveModule::register_(ModuleRegistrar& registrar) {
  auto serial = ConnectionType::create("serial");
  if (!serial) throw InvariantFailure("serial is a valid connection type");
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
  // The glove retargeting task needs the retargeting and capture
  // interaction services, which only the algorithms module publishes; the
  // system builder refuses a factory whose services are missing, so until
  // that module is part of an instance the factory declares none and builds
  // no task.
  return registrar.register_<RuntimeTaskFactoryKind>(
      "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory(
                   [](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
                     return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>{};
                   })));
}

std::optional<std::string> GloveModule::validate_devices(std::span<json::Value> devices) const {
  if (auto compiled = compile_glove_devices(devices); !compiled) return compiled.error().message();
  return std::nullopt;
}

std::expected<std::optional<TargetSourceResolution>, std::string> GloveModule::resolve_target_source(
    std::span<const json::Value> devices, const json::Value& selector) const {
  auto resolved = resolve_glove_target_source(devices, selector);
  if (!resolved) return std::unexpected(resolved.error().message());
  return std::move(*resolved);
}

std::expected<void, DevicePreparationFailure> GloveModule::prepare_devices(json::Value& config,
                                                                           const DebugTraceRecorder& recorder,
                                                                           const DiagnosticsHub& hub) {
  if (!preparation_) return {};
  auto prepared = preparation_(config, serial_factory_, recorder, hub);
  if (!prepared) {
    DiagnosticEvent event = DiagnosticEvent::create(DiagnosticLevel::Error, "glove_connection_failed",
                                                    prepared.error().message, std::nullopt, std::nullopt, {});
    event.target = "glove";
    DiagnosticsHub emitter = hub;
    emitter.emit(std::move(event));
  }
  return prepared;
}

void GloveModule::after_system_built(const RobotSystem& system, const DebugTraceRecorder& recorder) {
  emit_glove_identity_resolved(system.config().devices, recorder);
}

}  // namespace movra
