#pragma once
// Stand-ins for the two real modules, registering exactly what those register
// and in the same order, so the layers that resolve a system from modules can
// be tested without gloves or algorithm packages. The callables are inert
// unless a test hands the glove stand-in its own: the driver, task and hook
// factories build nothing, the matcher matches no source, and the published
// services are whatever handles the test passes (null by default).

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/registry/registry.hpp"
#include "platform/invariant.hpp"

namespace movra::testing {

// A source pattern matcher that matches nothing.
class NoMatchSourcePatternMatcher final : public SourcePatternMatcher {
 public:
  [[nodiscard]] std::expected<bool, std::string> match_source(const SourceId& /*source*/,
                                                              const json::Value& /*pattern*/) const override {
    return false;
  }
};

// The callables a GloveLikeModule registers; an empty one is replaced by
// its inert form (no devices, no tasks, no hooks). Layers that can build
// devices (see core/system/testing/) fill them in.
struct GloveLikeFactories {
  PhysicalDriverFactory serial_driver;
  PhysicalDriverFactory external_driver;
  RuntimeTaskFactory runtime_tasks;
  BeforeExecuteFactory before_execute;
};

// Registers like the glove module: "physical_driver_factory" for glove/serial
// and glove/external, "source_pattern_matcher" "glove", "runtime_task_factory"
// "glove" and "before_execute_factory" "glove-terminal", in this order; the
// first refusal ends the operation. The runtime task factory requires the
// retargeting and capture interaction services, the before-execute factory
// also the capture control service.
class GloveLikeModule final : public SdkModule {
 public:
  explicit GloveLikeModule(GloveLikeFactories factories = {}) : factories_(std::move(factories)) {}

  [[nodiscard]] std::string name() const override { return "glove"; }

  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override;

  // Resolves {"type": "glove", "name"?, "side"?} the way the glove module
  // does: among the "glove" devices whose name and side fit, kept devices
  // first; the constraints carry the side when the selector gave one.
  [[nodiscard]] std::expected<std::optional<TargetSourceResolution>, Refusal> resolve_target_source(
      std::span<const json::Value> devices, const json::Value& selector) const override;

 private:
  static FactoryRegistration<PhysicalDriverFactory> driver_factory(const PhysicalDriverFactory& given);

  GloveLikeFactories factories_;
};

// The handles the algorithms stand-in publishes; null unless a test supplies
// its own.
struct AlgorithmServices {
  std::shared_ptr<RetargetingService> retargeting;
  std::shared_ptr<CaptureInteractionService> capture_interaction;
  std::shared_ptr<CaptureControlService> capture_control;
  std::shared_ptr<CaptureReadinessService> capture_readiness;
  std::shared_ptr<CaptureSessionService> capture_session;
  std::shared_ptr<CalibrationSessionService> calibration_session;
  std::shared_ptr<CalibrationReadinessService> calibration_readiness;
};

// A target type handler serving a fixed list of target types and accepting
// every target of them.
class FixedTargetTypeHandler final : public TargetTypeHandler {
 public:
  explicit FixedTargetTypeHandler(std::vector<std::string> target_types)
      : target_types_(std::move(target_types)) {}

  [[nodiscard]] bool supports_target_type(std::string_view target_type) const override {
    for (const auto& served : target_types_) {
      if (served == target_type) {
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] std::optional<std::string> validate_target(const Target& /*target*/) const override {
    return std::nullopt;
  }

 private:
  std::vector<std::string> target_types_;
};

// The algorithms stand-in's factory, named "algorithms": declares the seven
// services under "default", depends on nothing, and publishes them in
// declaration order.
class AlgorithmsLikeServiceFactory final : public ServiceFactory {
 public:
  explicit AlgorithmsLikeServiceFactory(AlgorithmServices services = {}) : services_(std::move(services)) {}

  [[nodiscard]] std::string name() const override { return "algorithms"; }

  [[nodiscard]] std::vector<ServiceDescriptor> service_descriptors() const override;

  [[nodiscard]] std::vector<ServiceDescriptor> dependencies() const override { return {}; }

  std::expected<void, Refusal> build(const ServiceBuildResources& resources,
                                     ServiceContext& context) const override;

 private:
  AlgorithmServices services_;
};

// Registers like the algorithms module: "target_type_handler"
// "native-abi-adapters", then, when that succeeded, "service_factory"
// "algorithms". Owns the configuration key "algorithms" and supplies no
// default section.
class AlgorithmsLikeModule final : public SdkModule {
 public:
  // `target_types`: what the handler serves; `services`: what the factory
  // publishes.
  explicit AlgorithmsLikeModule(std::vector<std::string> target_types = {}, AlgorithmServices services = {})
      : target_types_(std::move(target_types)), services_(std::move(services)) {}

  [[nodiscard]] std::string name() const override { return "algorithms"; }
  [[nodiscard]] std::optional<std::string> config_key() const override { return "algorithms"; }

  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override;

 private:
  std::vector<std::string> target_types_;
  AlgorithmServices services_;
};

}  // namespace movra::testing
