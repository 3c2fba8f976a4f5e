#pragma once
// The factory callables that modules register for the system build, the
// registration that pairs each with the services it requires, and what the
// callables are given.
//
// The objects the callables produce (physical devices, runtime tasks,
// before-execute hooks) and most of what they are given belong to the system
// runtime; they are only declared here and travel by reference or shared
// handle, so neither this header nor a callable that only passes them on
// needs their definitions.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/records.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "core/errors/registry_error.hpp"
#include "core/errors/service_errors.hpp"
#include "core/registry/service_descriptor.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

class TopicBuffer;
class DebugTraceRecorder;
class DiagnosticsHub;
class PhysicalDriver;
class PhysicalDevice;
class PhysicalSourceEntry;
class RuntimeTask;
class RuntimeTaskBuildContext;
class BeforeExecuteHook;
struct DeviceCatalogSource;

// What a factory receives to reach services: the "service" registry and the
// factory's own required services.
class FactoryServices {
 public:
  FactoryServices(const TypedRegistry& services,
                  std::shared_ptr<const std::vector<ServiceDescriptor>> required_services) noexcept
      : services_(&services), required_services_(std::move(required_services)) {}

  [[nodiscard]] const TypedRegistry& registry() const noexcept { return *services_; }
  [[nodiscard]] std::span<const ServiceDescriptor> required_services() const noexcept {
    return required_services_ ? std::span<const ServiceDescriptor>(*required_services_)
                              : std::span<const ServiceDescriptor>();
  }

  // The service K[instance], which must be among the required services
  // (UndeclaredDependency otherwise); none unless exactly one registration
  // is listed under the instance.
  template <RegistrationKind K>
  [[nodiscard]] std::expected<std::optional<typename K::Value>, ServiceAccessError> service(
      std::string instance) const {
    return read_declared_service<K>(*services_, required_services(), std::move(instance));
  }

 private:
  const TypedRegistry* services_;
  std::shared_ptr<const std::vector<ServiceDescriptor>> required_services_;
};

// The failure of a physical driver factory: a device error met while it
// constructed a driver, or a refused capability registration, with an
// optional label (a device name or source the factory chose). The builder
// reports it under the label, or under the group's first source when there is
// none.
class DriverFactoryError final : public ErrorBase {
 public:
  using Failure = std::variant<DeviceRuntimeError, RegistryError>;

  explicit DriverFactoryError(Failure failure, std::optional<std::string> label = std::nullopt)
      : failure_(std::move(failure)), label_(std::move(label)) {}

  [[nodiscard]] const Failure& failure() const noexcept { return failure_; }
  [[nodiscard]] const std::optional<std::string>& label() const noexcept { return label_; }

  // The inner error's message.
  [[nodiscard]] std::string message() const override;
  // DriverFactoryError { label: Some("...") | None, failure: Device(...) | Registry(...) }
  [[nodiscard]] std::string diagnostic() const override;
  // The inner error.
  [[nodiscard]] const ErrorBase* cause() const override;

 private:
  Failure failure_;
  std::optional<std::string> label_;
};

// "physical_driver_factory": given the enabled devices of one device type and
// connection kind (configuration order) and the factory's services, builds
// the physical devices that serve them.
using PhysicalDriverFactory =
    std::function<std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>(
        std::span<const DeviceSpec> devices, const FactoryServices& services)>;

// "runtime_task_factory": given one enabled device, the physical source built
// for its source and the build context, builds the device's runtime tasks, or
// answers a failure text.
using RuntimeTaskFactory =
    std::function<std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>(
        const DeviceSpec& device, const PhysicalSourceEntry& source, const RuntimeTaskBuildContext& context)>;

// What a before-execute factory is given while the system is built.
struct BeforeExecuteContext {
  const MovraConfig& config;
  // The device catalog of the configuration.
  const std::vector<DeviceCatalogSource>& device_catalog;
  std::shared_ptr<TopicBuffer> topic_buffer;
  // The system's hub; a hook that keeps it takes its own copy.
  const DiagnosticsHub& diagnostics;
  // The frozen "service" registry with the factory's required services.
  FactoryServices services;
  // The system's recorder, when the caller has one to hand on.
  const DebugTraceRecorder* debug_trace = nullptr;
};

// "before_execute_factory": builds the hooks that run before every
// execution, or answers a failure text.
using BeforeExecuteFactory =
    std::function<std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>(
        const BeforeExecuteContext& context)>;

// The value of the three factory kinds: the shared callable and the services
// that must all be provided in the "service" registry before it may run. The
// list is shared and never changes once registered.
template <class Factory>
struct FactoryRegistration {
  FactoryRegistration(std::shared_ptr<const Factory> factory, std::vector<ServiceDescriptor> required = {})
      : factory(std::move(factory)),
        required_services(std::make_shared<const std::vector<ServiceDescriptor>>(std::move(required))) {}

  FactoryRegistration(Factory factory, std::vector<ServiceDescriptor> required = {})
      : FactoryRegistration(std::make_shared<const Factory>(std::move(factory)), std::move(required)) {}

  // The factory's services as seen from the given "service" registry.
  [[nodiscard]] FactoryServices services(const TypedRegistry& service_registry) const noexcept {
    return FactoryServices(service_registry, required_services);
  }

  std::shared_ptr<const Factory> factory;
  std::shared_ptr<const std::vector<ServiceDescriptor>> required_services;
};

}  // namespace movra
