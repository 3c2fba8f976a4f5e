#pragma once
// The interfaces through which everything device- or algorithm-specific
// enters the SDK: modules, service factories, target type handlers and source
// pattern matchers, and the records that cross them.
//
// Threads: every operation here is called on the thread that creates the SDK
// instance, one call at a time. Modules are only borrowed for the creation;
// what they register is shared and lives on in the registries the robot
// system keeps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/errors/refusal.hpp"
#include "core/errors/registry_error.hpp"
#include "core/errors/service_errors.hpp"
#include "core/json/value.hpp"
#include "core/registry/device_capabilities.hpp"
#include "core/registry/factories.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/provider_id.hpp"
#include "core/registry/service_descriptor.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

class TopicBuffer;
class DebugTraceRecorder;
class DiagnosticsHub;
class RobotSystem;

// Where creating an instance failed, as written into the
// "config_resolution_failed" debug event; in code order.
enum class ConfigResolutionStage : std::uint8_t {
  Discovery,
  PortOpen,
  ReceiverProbe,
  IdentityProbe,
  IdentityValidation,
  TargetNormalization,
  ConfigValidation,
  SystemBuild,
};

// "discovery", "port_open", "receiver_probe", "identity_probe",
// "identity_validation", "target_normalization", "config_validation",
// "system_build".
[[nodiscard]] std::string_view to_text(ConfigResolutionStage stage) noexcept;

// A module's failure to prepare the configured devices, where it failed,
// and what it found missing when it knows.
struct DevicePreparationFailure {
  std::string message;
  ConfigResolutionStage stage = ConfigResolutionStage::Discovery;
  std::optional<MissingDetails> missing{};
};

// A module's answer to a target source selector it resolved: the source id
// text, and constraints the compiler stores under the target's
// "_source_constraints" (none when empty).
struct TargetSourceResolution {
  std::string source;
  json::Object constraints;
};

// A module lent to the SDK while an instance is created. Only `name` and
// `register_` have to be supplied; every other operation has a default that
// takes no part: no configuration key, no default section, and success (or
// "not mine") from every check.
class SdkModule {
 public:
  virtual ~SdkModule() = default;

  // The module's identity; its provider id is made from it.
  [[nodiscard]] virtual std::string name() const = 0;

  // Registers the module's extensions through `registrar` (provider id and
  // the open "extension" registry); the first refusal is the answer.
  virtual std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) = 0;

  // The top-level configuration key the module owns.
  [[nodiscard]] virtual std::optional<std::string> config_key() const { return std::nullopt; }

  // Normalizes the module's section in place; an error text refuses it.
  [[nodiscard]] virtual std::optional<std::string> normalize_config_section(json::Value& /*section*/) const {
    return std::nullopt;
  }

  // The section to use when the configuration has none.
  [[nodiscard]] virtual std::optional<json::Value> default_config_section() const { return std::nullopt; }

  // Checks the items of the configuration's "devices" array; a module may
  // normalize its own entries in place (derived members later stages read).
  [[nodiscard]] virtual std::optional<std::string> validate_devices(
      std::span<json::Value> /*devices*/) const {
    return std::nullopt;
  }

  // Checks the compiled configuration object once target sources are
  // resolved; may complete the targets in place (keys the checks can
  // settle, such as an inferred target type).
  [[nodiscard]] virtual std::optional<Refusal> validate_targets(
      json::Value& /*config*/, const std::filesystem::path& /*data_root*/) const {
    return std::nullopt;
  }

  // Resolves one target source selector against the compiler's resolution
  // device list: none when the selector is not this module's, a refusal,
  // or the resolution.
  [[nodiscard]] virtual std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_target_source(
      std::span<const json::Value> /*devices*/, const json::Value& /*selector*/) const {
    return std::optional<TargetSourceResolution>{};
  }

  // Prepares the configured devices; may change the configuration in
  // place.
  virtual std::expected<void, DevicePreparationFailure> prepare_devices(
      json::Value& /*config*/, const DebugTraceRecorder& /*recorder*/, const DiagnosticsHub& /*hub*/) {
    return {};
  }

  // Told once the robot system is built; nothing is reported back.
  virtual void after_system_built(const RobotSystem& /*system*/, const DebugTraceRecorder& /*recorder*/) {}

 protected:
  SdkModule() = default;
  SdkModule(const SdkModule&) = default;
  SdkModule(SdkModule&&) = default;
  SdkModule& operator=(const SdkModule&) = default;
  SdkModule& operator=(SdkModule&&) = default;
};

// Serves some target types and checks the targets of those types.
class TargetTypeHandler {
 public:
  virtual ~TargetTypeHandler() = default;

  [[nodiscard]] virtual bool supports_target_type(std::string_view target_type) const = 0;
  // Checks one configured target of a served type; an error text refuses
  // it.
  [[nodiscard]] virtual std::optional<std::string> validate_target(const Target& target) const = 0;

 protected:
  TargetTypeHandler() = default;
  TargetTypeHandler(const TargetTypeHandler&) = default;
  TargetTypeHandler& operator=(const TargetTypeHandler&) = default;
};

// Decides whether a source matches a source pattern of one pattern kind.
class SourcePatternMatcher {
 public:
  virtual ~SourcePatternMatcher() = default;

  // Whether `source` matches the pattern object, or an error text.
  [[nodiscard]] virtual std::expected<bool, std::string> match_source(const SourceId& source,
                                                                      const json::Value& pattern) const = 0;

 protected:
  SourcePatternMatcher() = default;
  SourcePatternMatcher(const SourcePatternMatcher&) = default;
  SourcePatternMatcher& operator=(const SourcePatternMatcher&) = default;
};

// The read-only inputs of a service factory's build.
struct ServiceBuildResources {
  const MovraConfig& config;
  // The frozen "extension" registry.
  const TypedRegistry& extensions;
  std::shared_ptr<TopicBuffer> topic_buffer;
  const DebugTraceRecorder& debug_trace;
};

// A service factory's access to the "service" registry while it is built:
// it may publish what it declared and read what it depends on.
class ServiceContext {
 public:
  ServiceContext(ProviderId provider, TypedRegistry& services, std::vector<ServiceDescriptor> dependencies,
                 std::vector<ServiceDescriptor> declared)
      : provider_(std::move(provider)),
        services_(&services),
        dependencies_(std::move(dependencies)),
        declared_(std::move(declared)) {}

  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // The provider id under which the factory was registered.
  [[nodiscard]] const std::string& provider() const noexcept { return provider_.text(); }
  [[nodiscard]] const TypedRegistry& services() const noexcept { return *services_; }
  [[nodiscard]] const std::vector<ServiceDescriptor>& dependencies() const noexcept { return dependencies_; }
  [[nodiscard]] const std::vector<ServiceDescriptor>& declared() const noexcept { return declared_; }

  // Publishes `value` as K[instance] under the context's provider. A
  // service the factory did not declare is refused with
  // UndeclaredPublication; a refusal of the registry comes back as
  // ServiceAccessError::Registry.
  template <RegistrationKind K>
    requires std::same_as<typename K::Key, std::string>
  std::expected<void, ServiceAccessError> publish(std::string instance, typename K::Value value) {
    const ServiceDescriptor wanted = ServiceDescriptor::of<K>(instance);
    if (find_service_descriptor(declared_, wanted) == nullptr) {
      return std::unexpected(ServiceAccessError(ServiceAccessError::UndeclaredPublication{
          .instance = std::move(instance),
          .provider = provider_.text(),
          .kind = std::string(K::name),
      }));
    }
    auto registered = services_->register_<K>(provider_, std::move(instance), std::move(value));
    if (!registered) {
      return std::unexpected(ServiceAccessError(ServiceAccessError::Registry{std::move(registered.error())}));
    }
    return {};
  }

  // Reads the dependency K[instance]. One outside the factory's
  // dependencies is refused with UndeclaredDependency; otherwise the value
  // of the one registration under the instance, or none when there is not
  // exactly one.
  template <RegistrationKind K>
    requires std::same_as<typename K::Key, std::string>
  [[nodiscard]] std::expected<std::optional<typename K::Value>, ServiceAccessError> dependency(
      std::string instance) const {
    return read_declared_service<K>(*services_, dependencies_, std::move(instance));
  }

 private:
  ProviderId provider_;
  TypedRegistry* services_;
  std::vector<ServiceDescriptor> dependencies_;
  std::vector<ServiceDescriptor> declared_;
};

// Builds services and publishes them into the "service" registry, after the
// services it depends on have been published.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;

  [[nodiscard]] virtual std::string name() const = 0;
  // The services the factory declares it will publish.
  [[nodiscard]] virtual std::vector<ServiceDescriptor> service_descriptors() const = 0;
  // The services it needs published before it is built.
  [[nodiscard]] virtual std::vector<ServiceDescriptor> dependencies() const = 0;
  // Builds and publishes its services through `context`; a refusal fails
  // the build.
  virtual std::expected<void, Refusal> build(const ServiceBuildResources& resources,
                                             ServiceContext& context) const = 0;

 protected:
  ServiceFactory() = default;
  ServiceFactory(const ServiceFactory&) = default;
  ServiceFactory& operator=(const ServiceFactory&) = default;
};

}  // namespace movra
