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

  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override {
    auto glove = DeviceType::create("glove");
    auto serial = ConnectionType::create("serial");
    auto external = ConnectionType::create("external");
    if (!glove || !serial || !external) {
      throw InvariantFailure("glove driver keys are valid identifiers");
    }

    if (auto done = registrar.register_<PhysicalDriverFactoryKind>(PhysicalDriverKey(*glove, *serial),
                                                                   driver_factory(factories_.serial_driver));
        !done) {
      return done;
    }
    if (auto done = registrar.register_<PhysicalDriverFactoryKind>(
            PhysicalDriverKey(*glove, *external), driver_factory(factories_.external_driver));
        !done) {
      return done;
    }
    if (auto done = registrar.register_<SourcePatternMatcherKind>(
            "glove", std::make_shared<const NoMatchSourcePatternMatcher>());
        !done) {
      return done;
    }
    if (auto done = registrar.register_<RuntimeTaskFactoryKind>(
            "glove",
            FactoryRegistration<RuntimeTaskFactory>(
                factories_.runtime_tasks
                    ? factories_.runtime_tasks
                    : RuntimeTaskFactory(
                          [](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
                            return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>{};
                          }),
                {ServiceDescriptor::of<RetargetingServiceKind>("default"),
                 ServiceDescriptor::of<CaptureInteractionServiceKind>("default")}));
        !done) {
      return done;
    }
    return registrar.register_<BeforeExecuteFactoryKind>(
        "glove-terminal",
        FactoryRegistration<BeforeExecuteFactory>(
            factories_.before_execute
                ? factories_.before_execute
                : BeforeExecuteFactory([](const BeforeExecuteContext&) {
                    return std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>{};
                  }),
            {ServiceDescriptor::of<RetargetingServiceKind>("default"),
             ServiceDescriptor::of<CaptureControlServiceKind>("default"),
             ServiceDescriptor::of<CaptureInteractionServiceKind>("default")}));
  }

  // Resolves {"type": "glove", "name"?, "side"?} the way the glove module
  // does: among the "glove" devices whose name and side fit, kept devices
  // first; the constraints carry the side when the selector gave one.
  [[nodiscard]] std::expected<std::optional<TargetSourceResolution>, std::string> resolve_target_source(
      std::span<const json::Value> devices, const json::Value& selector) const override {
    const json::Value* type = json::find_member(selector, "type");
    if (!type || *type != "glove") return std::optional<TargetSourceResolution>{};
    const json::Value* name = json::find_member(selector, "name");
    const json::Value* side = json::find_member(selector, "side");
    if (name && !name->is_string())
      return std::unexpected(std::string("glove target source selector name must be a string"));
    if (side && (!side->is_string() || (*side != "left" && *side != "right"))) {
      return std::unexpected(std::string("glove target source selector requires side: left or right"));
    }
    std::vector<const json::Value*> matches;
    std::vector<const json::Value*> kept;
    for (const auto& device : devices) {
      if (!device.is_object() || json::find_member(device, "type") == nullptr || device["type"] != "glove")
        continue;
      const json::Value* device_name = json::find_member(device, "name");
      const json::Value* device_side = json::find_member(device, "side");
      if (name && (!device_name || *device_name != *name)) continue;
      if (side && device_side && *device_side != *side) continue;
      matches.push_back(&device);
      const json::Value* omit = json::find_member(device, "omit");
      if (!(omit && omit->is_boolean() && omit->get<bool>())) kept.push_back(&device);
    }
    const auto& pool = kept.empty() ? matches : kept;
    if (pool.empty())
      return std::unexpected(std::string("target source selector matched no configured glove"));
    if (pool.size() > 1) {
      return std::unexpected(
          std::string("target source selector matched multiple configured gloves; select by name"));
    }
    const json::Value* source = json::find_member(*pool.front(), "source");
    if (!source || !source->is_string())
      return std::unexpected(std::string("normalized glove device requires source"));
    TargetSourceResolution resolution{source->get<std::string>(), {}};
    if (side) resolution.constraints.emplace("side", *side);
    return std::optional<TargetSourceResolution>(std::move(resolution));
  }

 private:
  static FactoryRegistration<PhysicalDriverFactory> driver_factory(const PhysicalDriverFactory& given) {
    if (given) return FactoryRegistration<PhysicalDriverFactory>(given);
    return FactoryRegistration<PhysicalDriverFactory>(
        PhysicalDriverFactory([](std::span<const DeviceSpec>, const FactoryServices&) {
          return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>{};
        }));
  }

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

  [[nodiscard]] std::vector<ServiceDescriptor> service_descriptors() const override {
    return {
        ServiceDescriptor::of<RetargetingServiceKind>("default"),
        ServiceDescriptor::of<CaptureInteractionServiceKind>("default"),
        ServiceDescriptor::of<CaptureControlServiceKind>("default"),
        ServiceDescriptor::of<CaptureReadinessServiceKind>("default"),
        ServiceDescriptor::of<CaptureSessionServiceKind>("default"),
        ServiceDescriptor::of<CalibrationSessionServiceKind>("default"),
        ServiceDescriptor::of<CalibrationReadinessServiceKind>("default"),
    };
  }

  [[nodiscard]] std::vector<ServiceDescriptor> dependencies() const override { return {}; }

  std::expected<void, std::string> build(const ServiceBuildResources& /*resources*/,
                                         ServiceContext& context) const override {
    // Publishing stops at the first refusal, whose message is the build's
    // failure text.
    const AlgorithmServices& s = services_;
    std::optional<std::string> failure = publish<RetargetingServiceKind>(context, s.retargeting);
    if (!failure) failure = publish<CaptureInteractionServiceKind>(context, s.capture_interaction);
    if (!failure) failure = publish<CaptureControlServiceKind>(context, s.capture_control);
    if (!failure) failure = publish<CaptureReadinessServiceKind>(context, s.capture_readiness);
    if (!failure) failure = publish<CaptureSessionServiceKind>(context, s.capture_session);
    if (!failure) failure = publish<CalibrationSessionServiceKind>(context, s.calibration_session);
    if (!failure) failure = publish<CalibrationReadinessServiceKind>(context, s.calibration_readiness);
    if (failure) {
      return std::unexpected(std::move(*failure));
    }
    return {};
  }

 private:
  template <RegistrationKind K>
  static std::optional<std::string> publish(ServiceContext& context, typename K::Value value) {
    if (auto done = context.publish<K>("default", std::move(value)); !done) {
      return done.error().message();
    }
    return std::nullopt;
  }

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

  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override {
    if (auto done = registrar.register_<TargetTypeHandlerKind>(
            "native-abi-adapters", std::make_shared<const FixedTargetTypeHandler>(target_types_));
        !done) {
      return done;
    }
    return registrar.register_<ServiceFactoryKind>(
        "algorithms", std::make_shared<const AlgorithmsLikeServiceFactory>(services_));
  }

 private:
  std::vector<std::string> target_types_;
  AlgorithmServices services_;
};

}  // namespace movra::testing
