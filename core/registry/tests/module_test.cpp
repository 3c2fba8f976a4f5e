// Module interfaces: the defaults of a minimal module, the stand-in modules'
// registrations, the algorithms stand-in's services, and the small records.

#include "core/registry/module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registry/testing/test_modules.hpp"
#include "core/registry/tests/provider.hpp"

namespace movra {

// Empty stand-ins for the types of later layers that the interfaces here only
// pass by reference; this test binary links none of those layers.
class DebugTraceRecorder {};
class DiagnosticsHub {};
class RobotSystem {};

namespace {

using registry_test::provider;

// Overrides just name() and register_(), so every other answer comes from SdkModule itself. Should
// the interface gain another pure virtual operation, this class stops compiling.
class MinimalModule final : public SdkModule {
 public:
  [[nodiscard]] std::string name() const override { return "minimal"; }
  std::expected<void, RegistryError> register_(ModuleRegistrar& /*registrar*/) override { return {}; }
};

TEST(SdkModuleTest, MinimalModuleAnswersEveryOtherOperationWithTheDefaults) {
  MinimalModule module;
  // Calls go through the base reference, the way code that knows only the interface makes them.
  SdkModule& as_module = module;

  EXPECT_EQ(as_module.config_key(), std::nullopt);
  EXPECT_EQ(as_module.default_config_section(), std::nullopt);

  // The section is handed over as a modifiable value, so the test checks both the answer and that
  // the content is unchanged afterwards. The same pattern is used for the devices and the config
  // below.
  json::Value section = json::Value::parse(R"({"a": 1})");
  EXPECT_EQ(as_module.normalize_config_section(section), std::nullopt);
  EXPECT_EQ(section, json::Value::parse(R"({"a": 1})"));

  json::Value devices = json::Value::parse(R"([{"type": "glove"}])");
  EXPECT_EQ(as_module.validate_devices(devices.get_ref<json::Array&>()), std::nullopt);
  EXPECT_EQ(devices, json::Value::parse(R"([{"type": "glove"}])"));

  json::Value config = json::Value::parse(R"({"devices": [], "targets": []})");
  EXPECT_EQ(as_module.validate_targets(config, "/data"), std::nullopt);

  auto resolution = as_module.resolve_target_source(devices.get_ref<const json::Array&>(),
                                                    json::Value::parse(R"({"type": "glove"})"));
  // Two layers are checked: the call succeeded, and it holds no resolution. That is how a module
  // says a selector is not its own, as opposed to refusing it. The assertion comes first because
  // the next line dereferences the result.
  ASSERT_TRUE(resolution);
  EXPECT_FALSE(resolution->has_value());

  const DebugTraceRecorder recorder;
  const DiagnosticsHub hub;
  const RobotSystem system;
  EXPECT_TRUE(as_module.prepare_devices(config, recorder, hub));
  EXPECT_EQ(config, json::Value::parse(R"({"devices": [], "targets": []})"));
  // Returns nothing to compare; the check is that the default can be called and comes back.
  as_module.after_system_built(system, recorder);

  auto registry = TypedRegistry::create("extension");
  ModuleRegistrar registrar(provider(as_module.name().c_str()), registry);
  EXPECT_TRUE(as_module.register_(registrar));
}

// The position in the table is the expected numeric code, so ReceiverProbe must be 2 and read
// "receiver_probe". Inserting or reordering enumerators shifts the codes and fails the test, but a
// stage appended at the end goes unnoticed until it is added to the table.
TEST(ConfigResolutionStageTest, NamesInCodeOrder) {
  const std::pair<ConfigResolutionStage, const char*> stages[] = {
      {ConfigResolutionStage::Discovery, "discovery"},
      {ConfigResolutionStage::PortOpen, "port_open"},
      {ConfigResolutionStage::ReceiverProbe, "receiver_probe"},
      {ConfigResolutionStage::IdentityProbe, "identity_probe"},
      {ConfigResolutionStage::IdentityValidation, "identity_validation"},
      {ConfigResolutionStage::TargetNormalization, "target_normalization"},
      {ConfigResolutionStage::ConfigValidation, "config_validation"},
      {ConfigResolutionStage::SystemBuild, "system_build"},
  };
  for (std::size_t code = 0; code < std::size(stages); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(stages[code].first), code);
    EXPECT_EQ(to_text(stages[code].first), stages[code].second);
  }
}

// Both stand-ins into one "extension" registry, in module list order.
class TestModulesTest : public ::testing::Test {
 protected:
  // Gives the module a registrar that carries its own name as provider, which is why the tests
  // below find "algorithms" and "glove" as providers. The registrar is temporary; the
  // registrations remain in `extension`.
  std::expected<void, RegistryError> register_module(SdkModule& module) {
    ModuleRegistrar registrar(provider(module.name().c_str()), extension);
    return module.register_(registrar);
  }

  // GoogleTest constructs a new fixture for each test, so freezing or filling this registry in one
  // test does not reach the next.
  TypedRegistry extension = TypedRegistry::create("extension");
  testing::AlgorithmsLikeModule algorithms;
  testing::GloveLikeModule glove;
};

// Reads back what both modules left in the shared registry, kind by kind: key, provider, order and
// declared service needs.
TEST_F(TestModulesTest, RegisterWhatTheRealModulesRegister) {
  ASSERT_TRUE(register_module(algorithms));
  ASSERT_TRUE(register_module(glove));

  const auto handlers = extension.all<TargetTypeHandlerKind>();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0].key(), "native-abi-adapters");
  EXPECT_EQ(handlers[0].provider().text(), "algorithms");

  const auto factories = extension.all<ServiceFactoryKind>();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0].key(), "algorithms");
  EXPECT_EQ(factories[0].value()->name(), "algorithms");

  // The serial driver is registered before the external one.
  const auto serial = extension.registrations<PhysicalDriverFactoryKind>(
      PhysicalDriverKey::from_texts("glove", "serial").value());
  const auto external = extension.registrations<PhysicalDriverFactoryKind>(
      PhysicalDriverKey::from_texts("glove", "external").value());
  ASSERT_EQ(serial.size(), 1u);
  ASSERT_EQ(external.size(), 1u);
  // The numbers run across keys: external is 1 although it is the first under its own key. Serial
  // is 0 although the algorithms module made two registrations earlier in the same registry.
  EXPECT_EQ(serial[0].registration_number, 0u);
  EXPECT_EQ(external[0].registration_number, 1u);
  EXPECT_EQ(serial[0].provider.text(), "glove");
  // driver_factory() passes no service list, and the registration then holds an empty list rather
  // than a null pointer.
  EXPECT_TRUE(serial[0].value.required_services->empty());

  ASSERT_EQ(extension.registrations<SourcePatternMatcherKind>("glove").size(), 1u);

  const auto tasks = extension.registrations<RuntimeTaskFactoryKind>("glove");
  ASSERT_EQ(tasks.size(), 1u);
  // Descriptors are compared through their text form, kind[instance], which also pins the order in
  // which they were declared.
  std::vector<std::string> task_needs;
  for (const auto& d : *tasks[0].value.required_services) {
    task_needs.push_back(d.text());
  }
  EXPECT_EQ(task_needs, (std::vector<std::string>{"retargeting_service[default]",
                                                  "capture_interaction_service[default]"}));

  const auto hooks = extension.all<BeforeExecuteFactoryKind>();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].key(), "glove-terminal");
  // Retargeting, capture control and capture interaction.
  EXPECT_EQ(hooks[0].value().required_services->size(), 3u);
}

TEST_F(TestModulesTest, GloveStopsAtItsFirstRefusalKeepingTheEarlierRegistrations) {
  // Someone else already holds the "glove" pattern matcher: the two driver
  // factories (registered before it) stay, the task and hook factories
  // (after it) are never registered.
  ASSERT_TRUE(extension.register_<SourcePatternMatcherKind>(
      provider("other"), "glove", std::make_shared<const testing::NoMatchSourcePatternMatcher>()));
  // The matcher is the third of the glove module's five steps, so the refusal comes after two
  // successful registrations.
  auto refused = register_module(glove);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "extension registry source_pattern_matcher registration for glove conflicts under Unique policy: "
            "existing providers [other], incoming provider glove");
  // Two drivers remain, for serial and external, since a refusal undoes nothing.
  EXPECT_EQ(extension.all<PhysicalDriverFactoryKind>().size(), 2u);
  EXPECT_TRUE(extension.all<RuntimeTaskFactoryKind>().empty());
  EXPECT_TRUE(extension.all<BeforeExecuteFactoryKind>().empty());
}

// Proves the order from both sides. In a frozen registry the refusal names target_type_handler, so
// the handler was tried first. In the second half the factory key is already taken, and the
// handler is still found registered, so it went in before the factory was refused.
TEST_F(TestModulesTest, AlgorithmsRegistersTheFactoryOnlyAfterTheHandler) {
  extension.freeze();
  auto frozen = register_module(algorithms);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(),
            "extension registry is frozen; provider algorithms cannot register target_type_handler for "
            "native-abi-adapters");

  // A separate registry is needed because `extension` is frozen by now.
  auto open = TypedRegistry::create("extension");
  ASSERT_TRUE(open.register_<ServiceFactoryKind>(
      provider("first"), "algorithms", std::make_shared<const testing::AlgorithmsLikeServiceFactory>()));
  ModuleRegistrar registrar(provider("algorithms"), open);
  auto conflict = algorithms.register_(registrar);
  ASSERT_FALSE(conflict);
  // Checks the kind of error and not its text, to tell this refusal from the frozen one above.
  EXPECT_NE(conflict.error().get_if<RegistryError::Conflict>(), nullptr);
  EXPECT_EQ(open.all<TargetTypeHandlerKind>().size(), 1u);
}

// The default factory holds null handles, which is enough here: the test looks at which services
// are registered and by whom, not at their values.
TEST(AlgorithmsLikeServiceFactoryTest, BuildPublishesTheSevenDeclaredServicesUnderDefault) {
  const testing::AlgorithmsLikeServiceFactory factory;
  auto services = TypedRegistry::create("service");
  // The context receives the factory's own dependencies and descriptors, so what may be published
  // and what is declared come from one source.
  ServiceContext context(provider("algorithms"), services, factory.dependencies(),
                         factory.service_descriptors());

  const MovraConfig config;
  const auto extension = TypedRegistry::create("extension");
  const DebugTraceRecorder recorder;
  const ServiceBuildResources resources{config, extension, nullptr, recorder};
  ASSERT_TRUE(factory.build(resources, context));

  std::vector<std::string> published;
  for (const auto& descriptor : factory.service_descriptors()) {
    // Goes through the accessor stored in the descriptor, which looks up its own kind and
    // instance. A service declared but not published would give an empty list and stop the test
    // with its name.
    const auto providers = descriptor.providers(services);
    ASSERT_EQ(providers.size(), 1u) << descriptor.text();
    EXPECT_EQ(providers[0].text(), "algorithms");
    published.push_back(descriptor.text());
  }
  // The texts are collected while walking service_descriptors(), so this pins the order of
  // declaration, not the order in which build() published.
  EXPECT_EQ(published, (std::vector<std::string>{
                           "retargeting_service[default]", "capture_interaction_service[default]",
                           "capture_control_service[default]", "capture_readiness_service[default]",
                           "capture_session_service[default]", "calibration_session_service[default]",
                           "calibration_readiness_service[default]"}));

  // A second build meets its own services: the refusal is its failure text.
  auto again = factory.build(resources, context);
  ASSERT_FALSE(again);
  // The retargeting service is published first, so it is the one that meets its earlier
  // registration, and the remaining six are not attempted.
  EXPECT_EQ(again.error(),
            "service registry retargeting_service registration for default conflicts under Unique policy: "
            "existing providers [algorithms], incoming provider algorithms");
}

// Covers both kinds of inner failure: a device error with a label and a registry error without
// one. In each case the outer message is the inner message unchanged.
TEST(DriverFactoryErrorTest, ShowsTheInnerErrorAndKeepsItAsCause) {
  const DriverFactoryError device(DeviceRuntimeError("port busy"), "glove.main.left");
  EXPECT_EQ(device.message(), "port busy");
  EXPECT_EQ(device.label(), "glove.main.left");
  ASSERT_NE(error_as<DeviceRuntimeError>(*device.cause()), nullptr);
  EXPECT_EQ(device.diagnostic(),
            "DriverFactoryError { label: Some(\"glove.main.left\"), failure: "
            "Device(DeviceRuntimeError { message: \"port busy\", source: None }) }");

  // The fields are key, provider, registry name and kind, in that order, while the message starts
  // with the registry name and ends with the key: "capability" opens the text and "default" closes
  // it.
  const DriverFactoryError registry(RegistryError(
      RegistryError::Frozen{"default", "glove.serial", "capability", "serial_control_capability"}));
  EXPECT_EQ(
      registry.message(),
      "capability registry is frozen; provider glove.serial cannot register serial_control_capability for "
      "default");
  EXPECT_EQ(registry.label(), std::nullopt);
  // Takes the outer error and searches for the cause itself, whereas error_as above was given the
  // cause already taken out.
  EXPECT_NE(find_cause<RegistryError>(registry), nullptr);
}

TEST(DeviceCapabilitiesTest, AttachesAFreshOpenCapabilityRegistry) {
  // value() throws if the record is refused, so a broken fixture fails the test here and not in a
  // later comparison.
  const DeviceSpec record = DeviceSpec::from_value(json::Value::parse(
                                                       R"({"type": "glove", "source": "glove.main.left",
                                                           "connection": {"kind": "serial"}})"))
                                .value();
  auto device = DeviceCapabilities::create(record);
  EXPECT_EQ(device.record, record);
  EXPECT_EQ(device.capabilities.name(), "capability");
  EXPECT_FALSE(device.capabilities.is_frozen());
  EXPECT_TRUE(device.capabilities.all<HapticsControlCapabilityKind>().empty());
  // Registering succeeds even with a null handle; the point is that the new registry is still open
  // to additions.
  ASSERT_TRUE(device.capabilities.register_<HapticsControlCapabilityKind>(provider("glove.serial"), "default",
                                                                          nullptr));
}

}  // namespace
}  // namespace movra
