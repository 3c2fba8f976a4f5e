#pragma once
// The glove module: everything glove-related enters an SDK instance through
// it. It registers the glove extensions, reads and normalizes the glove
// device entries, resolves glove target selectors, prepares the serial
// devices, and owns the one serial factory holder through which every
// serial glove and receiver of the instance reaches the ports.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/registry/module.hpp"
#include "glove/runtime_task/skeleton_joints.hpp"
#include "glove/serial/factory/factory.hpp"

namespace movra {

// Prepares the configured serial gloves through the module's serial factory
// holder (the configuration is changed in place).
using GlovePreparation = std::function<std::expected<void, DevicePreparationFailure>(
    json::Value& config, const std::shared_ptr<SerialFactoryLock>& serial_factory,
    const DebugTraceRecorder& recorder, const DiagnosticsHub& hub)>;

// What the module registers that needs the algorithm services: the glove
// retargeting task with the two services it needs and the "glove-terminal"
// console hook with its three, or, for an instance assembled without the
// algorithm services, only a "glove" task factory that needs no service and
// builds no task (the system builder refuses a factory whose services nobody
// publishes).
enum class GloveTaskFactory : std::uint8_t { Retargeting, None };

// Copies share the serial factory holder, which lives as long as its last
// user. Every operation runs on the thread that creates the instance.
class GloveModule final : public SdkModule {
 public:
  // Over the system's serial ports, with the serial glove preparation.
  explicit GloveModule(GloveTaskFactory task_factory = GloveTaskFactory::Retargeting);
  // Over the given holder, and with the given preparation in place of the
  // serial glove preparation (tests); a null preparation prepares nothing.
  GloveModule(std::shared_ptr<SerialFactoryLock> serial_factory, GlovePreparation preparation,
              GloveTaskFactory task_factory = GloveTaskFactory::Retargeting);

  [[nodiscard]] std::string name() const override { return "glove"; }
  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override;
  [[nodiscard]] std::optional<std::string> validate_devices(std::span<json::Value> devices) const override;
  [[nodiscard]] std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_target_source(
      std::span<const json::Value> devices, const json::Value& selector) const override;
  // A failure is also emitted once as "glove_connection_failed" (error,
  // target "glove", no source).
  std::expected<void, DevicePreparationFailure> prepare_devices(json::Value& config,
                                                                const DebugTraceRecorder& recorder,
                                                                const DiagnosticsHub& hub) override;
  // Records the identity of every glove the preparation resolved.
  void after_system_built(const RobotSystem& system, const DebugTraceRecorder& recorder) override;

  [[nodiscard]] const std::shared_ptr<SerialFactoryLock>& serial_factory() const noexcept {
    return serial_factory_;
  }

 private:
  std::shared_ptr<SerialFactoryLock> serial_factory_;
  GlovePreparation preparation_;
  GloveTaskFactory task_factory_;
};

// The device type "glove".
[[nodiscard]] DeviceType glove_device_type();

// Whether a configured device or a catalog entry is a glove.
[[nodiscard]] bool is_glove_device(const DeviceSpec& device);
[[nodiscard]] bool is_glove_device(const DeviceType& type);

}  // namespace movra
