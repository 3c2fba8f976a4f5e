// The stand-in modules' bodies, compiled once for every test program that
// links the testing library rather than in each test file.

#include "core/registry/testing/test_modules.hpp"

namespace movra::testing {

namespace {

// Turns the outcome of a publish into optional text: nothing on success, the refusal's message
// otherwise. That lets build() chain its publishes with `if (!failure)` without handling a
// different error type at each step. The name "default" is fixed here and has to match the
// instance that service_descriptors() declares.
template <RegistrationKind K>
std::optional<std::string> publish(ServiceContext& context, typename K::Value value) {
  if (auto done = context.publish<K>("default", std::move(value)); !done) {
    return done.error().message();
  }
  return std::nullopt;
}

}  // namespace

// Runs five registrations in a fixed order and returns at the first refusal. Nothing is rolled
// back, so what was registered before the refusal stays in the registry.
std::expected<void, RegistryError> GloveLikeModule::register_(ModuleRegistrar& registrar) {
  auto glove = DeviceType::create("glove");
  auto serial = ConnectionType::create("serial");
  auto external = ConnectionType::create("external");
  // The three texts are literals, so a failure here is a programming error and not a registry
  // refusal; it is thrown instead of being returned as a RegistryError.
  if (!glove || !serial || !external) {
    throw InvariantFailure("glove driver keys are valid identifiers");
  }

  // Serial goes in before external, and the tests check the registration numbers 0 and 1 that
  // follow from this order.
  if (auto done = registrar.register_<PhysicalDriverFactoryKind>(PhysicalDriverKey(*glove, *serial),
                                                                 driver_factory(factories_.serial_driver));
      !done) {
    return done;
  }
  if (auto done = registrar.register_<PhysicalDriverFactoryKind>(PhysicalDriverKey(*glove, *external),
                                                                 driver_factory(factories_.external_driver));
      !done) {
    return done;
  }
  if (auto done = registrar.register_<SourcePatternMatcherKind>(
          "glove", std::make_shared<const NoMatchSourcePatternMatcher>());
      !done) {
    return done;
  }
  // An empty callable is swapped for a lambda whose value-initialized std::expected means success
  // with an empty vector, not an error. The service list is attached in either case, so a test
  // that supplies its own factory still declares the same requirements.
  if (auto done = registrar.register_<RuntimeTaskFactoryKind>(
          "glove", FactoryRegistration<RuntimeTaskFactory>(
                       factories_.runtime_tasks
                           ? factories_.runtime_tasks
                           : RuntimeTaskFactory([](const DeviceSpec&, const PhysicalSourceEntry&,
                                                   const RuntimeTaskBuildContext&) {
                               return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>{};
                             }),
                       {ServiceDescriptor::of<RetargetingServiceKind>("default"),
                        ServiceDescriptor::of<CaptureInteractionServiceKind>("default")}));
      !done) {
    return done;
  }
  // As the last step it needs no check of its own: its result is the result of the whole
  // operation.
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

// Has three outcomes: an empty optional when the selector is not for gloves, a refusal text when
// it is but cannot be settled on one device, and otherwise the source of the single matching
// device.
std::expected<std::optional<TargetSourceResolution>, Refusal> GloveLikeModule::resolve_target_source(
    std::span<const json::Value> devices, const json::Value& selector) const {
  const json::Value* type = json::find_member(selector, "type");
  if (!type || *type != "glove") return std::optional<TargetSourceResolution>{};
  const json::Value* name = json::find_member(selector, "name");
  const json::Value* side = json::find_member(selector, "side");
  if (name && !name->is_string())
    return std::unexpected(std::string("glove target source selector name must be a string"));
  // The comparison is exact, so "Left" is refused just like a number would be.
  if (side && (!side->is_string() || (*side != "left" && *side != "right"))) {
    return std::unexpected(std::string("glove target source selector requires side: left or right"));
  }
  // Both lists point into `devices` and copy nothing, which holds because they do not outlive the
  // call.
  std::vector<const json::Value*> matches;
  std::vector<const json::Value*> kept;
  for (const auto& device : devices) {
    if (!device.is_object() || json::find_member(device, "type") == nullptr || device["type"] != "glove")
      continue;
    const json::Value* device_name = json::find_member(device, "name");
    const json::Value* device_side = json::find_member(device, "side");
    // Name and side treat a missing member differently. A device without a name fails a selector
    // that gives one, while a device without a side passes a selector for either side.
    if (name && (!device_name || *device_name != *name)) continue;
    if (side && device_side && *device_side != *side) continue;
    matches.push_back(&device);
    const json::Value* omit = json::find_member(device, "omit");
    // A device counts as omitted when "omit" is the boolean true; any other type, such as the
    // string "true", leaves it kept.
    if (!(omit && omit->is_boolean() && omit->get<bool>())) kept.push_back(&device);
  }
  // Omitted devices are considered when no kept one fits. With two matches of which one is
  // omitted, the pool is the kept one and it resolves; with both omitted, the pool is two and the
  // selector is refused as ambiguous.
  const auto& pool = kept.empty() ? matches : kept;
  if (pool.empty()) return std::unexpected(std::string("target source selector matched no configured glove"));
  if (pool.size() > 1) {
    return std::unexpected(
        std::string("target source selector matched multiple configured gloves; select by name"));
  }
  const json::Value* source = json::find_member(*pool.front(), "source");
  if (!source || !source->is_string())
    return std::unexpected(std::string("normalized glove device requires source"));
  TargetSourceResolution resolution{source->get<std::string>(), {}};
  // The side comes from the selector, not the device, so it is passed on even when the chosen
  // device states none.
  if (side) resolution.constraints.emplace("side", *side);
  return std::optional<TargetSourceResolution>(std::move(resolution));
}

// Both branches use the constructor without a service list, so driver factories declare no
// required services. The inert form succeeds with zero devices.
FactoryRegistration<PhysicalDriverFactory> GloveLikeModule::driver_factory(
    const PhysicalDriverFactory& given) {
  if (given) return FactoryRegistration<PhysicalDriverFactory>(given);
  return FactoryRegistration<PhysicalDriverFactory>(
      PhysicalDriverFactory([](std::span<const DeviceSpec>, const FactoryServices&) {
        return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>{};
      }));
}

// Keep this list in step with build(): the same seven kinds, in the same order.
std::vector<ServiceDescriptor> AlgorithmsLikeServiceFactory::service_descriptors() const {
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

// The method is const and copies each handle out of services_, so one factory can build more than
// once. Null handles are published like others. Services published before a refusal stay in the
// context's registry.
std::expected<void, Refusal> AlgorithmsLikeServiceFactory::build(const ServiceBuildResources& /*resources*/,
                                                                 ServiceContext& context) const {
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

// The target types and services are copied, not moved, so the same module object can be registered
// again, for instance into a second registry after a first one refused it.
std::expected<void, RegistryError> AlgorithmsLikeModule::register_(ModuleRegistrar& registrar) {
  if (auto done = registrar.register_<TargetTypeHandlerKind>(
          "native-abi-adapters", std::make_shared<const FixedTargetTypeHandler>(target_types_));
      !done) {
    return done;
  }
  return registrar.register_<ServiceFactoryKind>(
      "algorithms", std::make_shared<const AlgorithmsLikeServiceFactory>(services_));
}

}  // namespace movra::testing
