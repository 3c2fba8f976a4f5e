// The glove module as the core meets it: its registrations and their order,
// device validation, the preparation failure's one diagnostic, and the
// joint names of the built-in skeleton.
#include "glove/module/glove_module.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "core/json/reader.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {
namespace {

// A module over a factory that is never reached.
GloveModule module_with(GlovePreparation preparation = nullptr) {
  // Tests may leave the preparation out; prepare_devices then succeeds without doing anything
  // visible.
  return GloveModule(make_serial_factory_lock(nullptr), std::move(preparation));
}

ProviderId provider(const char* text) { return ProviderId::create(text).value(); }

// The serial_driver flag is set by any physical driver factory from "glove", the external one
// included. glove_registrations looks the two up by key and tells them apart.
struct Registered {
  bool serial_driver;
  bool matcher;
  bool task_factory;
  bool terminal = false;
};

Registered registered_by_glove(const TypedRegistry& registry) {
  // Generic because each kind gives a list of a different type. It compares the provider, so an
  // entry made by another provider under the same key does not count.
  auto by_glove = [](const auto& entries) {
    for (const auto& entry : entries)
      if (entry.provider().text() == "glove") return true;
    return false;
  };
  return {
      by_glove(registry.all<PhysicalDriverFactoryKind>()), by_glove(registry.all<SourcePatternMatcherKind>()),
      by_glove(registry.all<RuntimeTaskFactoryKind>()), by_glove(registry.all<BeforeExecuteFactoryKind>())};
}

// Which of the module's five registrations the registry holds from "glove",
// in the order the module makes them: the serial and the external driver
// factory, the matcher, the task factory, the terminal hook factory.
std::vector<std::string> glove_registrations(const TypedRegistry& registry) {
  // The names are added in the fixed order of the lookups below, so the result shows what is
  // present and not when it was made. The order itself is shown by refusing the registrations one
  // at a time.
  std::vector<std::string> made;
  const auto serial = PhysicalDriverKey(glove_device_type(), ConnectionType::create("serial").value());
  const auto external = PhysicalDriverKey(glove_device_type(), ConnectionType::create("external").value());
  auto by_glove = [](const auto& registrations) {
    for (const auto& registration : registrations)
      if (registration.provider.text() == "glove") return true;
    return false;
  };
  if (by_glove(registry.registrations<PhysicalDriverFactoryKind>(serial))) made.emplace_back("serial");
  if (by_glove(registry.registrations<PhysicalDriverFactoryKind>(external))) made.emplace_back("external");
  if (by_glove(registry.registrations<SourcePatternMatcherKind>("glove"))) made.emplace_back("matcher");
  if (by_glove(registry.registrations<RuntimeTaskFactoryKind>("glove"))) made.emplace_back("task");
  if (by_glove(registry.registrations<BeforeExecuteFactoryKind>("glove-terminal")))
    made.emplace_back("terminal");
  return made;
}

// Each block has a registry of its own, because registrations stay in it even when a later one is
// refused.
TEST(GloveModule, RegistersInOrderAndKeepsWhatWasMadeBeforeARefusal) {
  {
    TypedRegistry registry = TypedRegistry::create("extension");
    ModuleRegistrar registrar(provider("glove"), registry);
    GloveModule module = module_with();
    ASSERT_TRUE(module.register_(registrar));
    const auto drivers = registry.all<PhysicalDriverFactoryKind>();
    // Ascending key order: the external glove's, then the serial gloves'.
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].key(),
              PhysicalDriverKey(glove_device_type(), ConnectionType::create("external").value()));
    EXPECT_EQ(drivers[1].key(),
              PhysicalDriverKey(glove_device_type(), ConnectionType::create("serial").value()));
    // Neither driver factory asks for a service, unlike the task and the console hook below.
    for (const auto& driver : drivers) EXPECT_TRUE(driver.value().required_services->empty());
    const auto matchers = registry.registrations<SourcePatternMatcherKind>("glove");
    ASSERT_EQ(matchers.size(), 1u);
    const auto tasks = registry.registrations<RuntimeTaskFactoryKind>("glove");
    ASSERT_EQ(tasks.size(), 1u);
    // The retargeting task needs the retargeting and capture interaction
    // services, in that order.
    ASSERT_EQ(tasks[0].value.required_services->size(), 2u);
    EXPECT_EQ((*tasks[0].value.required_services)[0].text(), "retargeting_service[default]");
    EXPECT_EQ((*tasks[0].value.required_services)[1].text(), "capture_interaction_service[default]");
    // The console hook needs the retargeting, capture control and capture
    // interaction services, in that order.
    const auto hooks = registry.registrations<BeforeExecuteFactoryKind>("glove-terminal");
    ASSERT_EQ(hooks.size(), 1u);
    std::vector<std::string> hook_services;
    for (const auto& service : *hooks[0].value.required_services) hook_services.push_back(service.text());
    EXPECT_EQ(hook_services,
              (std::vector<std::string>{"retargeting_service[default]", "capture_control_service[default]",
                                        "capture_interaction_service[default]"}));
    EXPECT_EQ(glove_registrations(registry),
              (std::vector<std::string>{"serial", "external", "matcher", "task", "terminal"}));
  }
  {
    TypedRegistry registry = TypedRegistry::create("extension");
    // A frozen registry refuses the very first registration, so nothing from the module is left
    // behind.
    registry.freeze();
    ModuleRegistrar registrar(provider("glove"), registry);
    GloveModule module = module_with();
    EXPECT_FALSE(module.register_(registrar));
    EXPECT_TRUE(registry.all<PhysicalDriverFactoryKind>().empty());
  }
  {
    // The task factory's key is taken: the matcher registered before it stays.
    TypedRegistry registry = TypedRegistry::create("extension");
    GloveModule module = module_with();
    ModuleRegistrar other(provider("other"), registry);
    // The factory is default-constructed and is not called here; only its hold on the key "glove"
    // matters.
    ASSERT_TRUE(other.register_<RuntimeTaskFactoryKind>(
        "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory())));
    ModuleRegistrar registrar(provider("glove"), registry);
    auto refused = module.register_(registrar);
    ASSERT_FALSE(refused);
    const Registered made = registered_by_glove(registry);
    EXPECT_TRUE(made.serial_driver);
    EXPECT_TRUE(made.matcher);
    // The registry does hold a task factory under "glove", but from provider "other", so this flag
    // stays false.
    EXPECT_FALSE(made.task_factory);
    EXPECT_FALSE(made.terminal);
  }
  {
    // The matcher's key is taken: the driver factory before it stays, nothing
    // after it is registered.
    TypedRegistry registry = TypedRegistry::create("extension");
    GloveModule module = module_with();
    ModuleRegistrar other(provider("other"), registry);
    // A null matcher is enough to occupy the key.
    ASSERT_TRUE(
        other.register_<SourcePatternMatcherKind>("glove", std::shared_ptr<const SourcePatternMatcher>()));
    ModuleRegistrar registrar(provider("glove"), registry);
    ASSERT_FALSE(module.register_(registrar));
    EXPECT_TRUE(registered_by_glove(registry).serial_driver);
    EXPECT_FALSE(registered_by_glove(registry).task_factory);
  }
}

// Each registration refused in turn (its key taken by another provider):
// exactly the ones before it are made, so they are made in this order.
TEST(GloveModule, TheFiveRegistrationsAreMadeInOrder) {
  // Must list the names in the module's order, because the expected result of each round is a
  // prefix of this list.
  const std::vector<std::string> all = {"serial", "external", "matcher", "task", "terminal"};
  // Round 2 takes the matcher's key, so only "serial" and "external" may be present. Round 3 takes
  // the task factory's key; "terminal" is then missing as well, which places it after the task.
  for (std::size_t refused = 0; refused < 4; ++refused) {
    SCOPED_TRACE(all[refused]);
    TypedRegistry registry = TypedRegistry::create("extension");
    ModuleRegistrar other(provider("other"), registry);
    // Occupies the driver key for one connection type, which is how the two driver registrations
    // are blocked separately.
    const auto taken = [&](ConnectionType kind) {
      return other.register_<PhysicalDriverFactoryKind>(
          PhysicalDriverKey(glove_device_type(), std::move(kind)),
          FactoryRegistration<PhysicalDriverFactory>(PhysicalDriverFactory()));
    };
    // Starts out as success and is overwritten by the one branch that fits the round. The
    // assertion after the branches makes sure that the key was really taken, as otherwise the
    // module's refusal would prove nothing.
    std::expected<void, RegistryError> blocked;
    if (refused == 0) blocked = taken(ConnectionType::create("serial").value());
    if (refused == 1) blocked = taken(ConnectionType::create("external").value());
    if (refused == 2)
      blocked =
          other.register_<SourcePatternMatcherKind>("glove", std::shared_ptr<const SourcePatternMatcher>());
    if (refused == 3)
      blocked = other.register_<RuntimeTaskFactoryKind>(
          "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory()));
    ASSERT_TRUE(blocked);
    ModuleRegistrar registrar(provider("glove"), registry);
    GloveModule module = module_with();
    EXPECT_FALSE(module.register_(registrar));
    // The end of the range is excluded, so round 0 expects an empty list.
    EXPECT_EQ(glove_registrations(registry),
              std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(refused)));
  }
  // Without the algorithm services: no console hook, a task factory that
  // needs nothing.
  TypedRegistry registry = TypedRegistry::create("extension");
  ModuleRegistrar registrar(provider("glove"), registry);
  // The third argument drops the console hook and the task's service needs; the other
  // registrations remain.
  GloveModule bare(make_serial_factory_lock(nullptr), nullptr, GloveTaskFactory::None);
  ASSERT_TRUE(bare.register_(registrar));
  EXPECT_EQ(glove_registrations(registry),
            (std::vector<std::string>{"serial", "external", "matcher", "task"}));
  EXPECT_TRUE(registry.registrations<RuntimeTaskFactoryKind>("glove")[0].value.required_services->empty());
}

TEST(GloveModule, ModuleOperations) {
  GloveModule module = module_with();
  EXPECT_EQ(module.name(), "glove");
  EXPECT_EQ(module.config_key(), std::nullopt);

  json::Value others = json::parse(R"([{"type":"robot"},1])").value();
  const json::Value before = others;
  // No value means success here and a string is the refusal, the reverse of how the std::expected
  // results in these tests read.
  EXPECT_EQ(module.validate_devices(others.get_ref<json::Array&>()), std::nullopt);
  EXPECT_EQ(others, before);

  json::Value gloves = json::parse(R"([{"type":"glove","side":"Left"}])").value();
  EXPECT_EQ(module.validate_devices(gloves.get_ref<json::Array&>()),
            "glove config requires side: left or right");

  // Target selection works on entries that already have a source, so the test writes one by hand
  // instead of compiling first.
  json::Value normalized = json::parse(R"([{"type":"glove","source":"glove.a.left","name":"a"}])").value();
  auto resolved = module.resolve_target_source(normalized.get_ref<const json::Array&>(),
                                               json::parse(R"({"type":"glove","name":"a"})").value());
  // The order of the two conditions matters: the optional may be looked at only when the call
  // succeeded.
  ASSERT_TRUE(resolved && resolved->has_value());
  EXPECT_EQ((*resolved)->source, "glove.a.left");
  EXPECT_EQ(module
                .resolve_target_source(normalized.get_ref<const json::Array&>(),
                                       json::parse(R"({"type":"glove","name":"b"})").value())
                .error(),
            "target source selector matched no configured glove");
}

TEST(GloveModule, AFailedPreparationEmitsOneDiagnostic) {
  auto buffer = TopicBuffer::create(kDefaultTopicHistoryCapacity, {}).value();
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  const DebugTraceRecorder recorder;
  json::Value config = json::Value::object();

  // Runs against the same hub as the failing module. The single event counted below therefore also
  // shows that a module without a preparation emits nothing.
  GloveModule quiet = module_with();
  EXPECT_TRUE(quiet.prepare_devices(config, recorder, hub));

  std::shared_ptr<SerialFactoryLock> seen;
  GloveModule failing = module_with([&](json::Value&, const std::shared_ptr<SerialFactoryLock>& factory,
                                        const DebugTraceRecorder&, const DiagnosticsHub&) {
    // Kept to show that the preparation receives the module's own lock and not another one.
    seen = factory;
    // The full type is named so that the lambda returns the std::expected itself rather than a
    // bare std::unexpected.
    return std::expected<void, DevicePreparationFailure>(std::unexpected(
        DevicePreparationFailure{"glove identity probe timed out", ConfigResolutionStage::IdentityProbe}));
  });
  // The failure reaches the caller with message and stage unchanged, in addition to the diagnostic
  // checked below.
  auto prepared = failing.prepare_devices(config, recorder, hub);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "glove identity probe timed out");
  EXPECT_EQ(prepared.error().stage, ConfigResolutionStage::IdentityProbe);
  EXPECT_EQ(seen, failing.serial_factory());

  const auto events = hub.retained_events();
  ASSERT_EQ(events.size(), 1u);
  // Refers to a value reached through events, so that list has to stay in scope while the event is
  // read.
  const DiagnosticEvent& event = *events[0]->value;
  EXPECT_EQ(event.level, DiagnosticLevel::Error);
  EXPECT_EQ(event.code, "glove_connection_failed");
  EXPECT_EQ(event.message, "glove identity probe timed out");
  EXPECT_EQ(event.target, "glove");
  EXPECT_EQ(event.source, std::nullopt);
  EXPECT_EQ(event.source_time, std::nullopt);
  EXPECT_TRUE(event.fields.empty());
  hub.close_terminal();
}

TEST(GloveModule, JointNamesOfTheBuiltInSkeleton) {
  // A set drops duplicates, so a size of 25 means 25 different suffixes.
  EXPECT_EQ(
      std::set<std::string_view>(kHandSkeletonJointSuffixes.begin(), kHandSkeletonJointSuffixes.end()).size(),
      25u);
  // False means that the name is known for the given side.
  EXPECT_FALSE(is_unexpected_joint_name("left", "left_thumb_ip_flexion"));
  EXPECT_FALSE(is_unexpected_joint_name("right", "right_little_dip_flexion"));
  for (const char* name : {"right_thumb_ip_flexion", "left", "left_", "left_wrist", "leftthumb_ip_flexion",
                           "left_thumb_ip_flexion_x"}) {
    // The whole name has to fit: the side, an underscore and a complete suffix.
    // "right_thumb_ip_flexion" fails only because the left side is asked for, "left_" has no
    // suffix, "leftthumb_ip_flexion" lacks the underscore and the last name goes on after a valid
    // suffix.
    EXPECT_TRUE(is_unexpected_joint_name("left", name)) << name;
  }
  // The stand-in skeleton engine the hand adapter's tests step names every
  // suffix once, so its joints are exactly these.
  const auto& stand_in = hand::testing::skeleton_joint_suffixes();
  // Comparing sets leaves the order of the two lists out of account.
  EXPECT_EQ(std::set<std::string_view>(stand_in.begin(), stand_in.end()),
            std::set<std::string_view>(kHandSkeletonJointSuffixes.begin(), kHandSkeletonJointSuffixes.end()));
}

// The module's own device type must pass its own test, and another valid type must not.
TEST(GloveModule, GloveDevices) {
  EXPECT_TRUE(is_glove_device(glove_device_type()));
  EXPECT_FALSE(is_glove_device(DeviceType::create("robot").value()));
}

}  // namespace
}  // namespace movra
