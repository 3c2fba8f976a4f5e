// System resolution from modules: the assembled robot system, every failure
// row with its text, and the release of what was built.

#include "core/resolution/system_resolution.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device/testing/fake_driver.hpp"
#include "core/json/reader.hpp"
#include "core/json/testing/parsed.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "core/system/testing/fake_task.hpp"
#include "platform/invariant.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using json_test::parsed_json;

using testing::AlgorithmsLikeModule;
using testing::FakeGloveRig;
using testing::GloveLikeModule;

using Log = std::vector<std::string>;

// A configuration read, not normalized, so that resolution's own checks
// meet it first; its data root is fixed unless told otherwise.
MovraConfig config_of(std::string_view text, bool with_data_root = true) {
  // Throws instead of asserting, because gtest's ASSERT macros need a void function and this one
  // returns the configuration.
  auto config = MovraConfig::from_value(parsed_json(text));
  if (!config) throw InvariantFailure("test configurations read");
  if (with_data_root) config->data_root = "/tmp/movra-resolution-test";
  return std::move(*config);
}

// The disabled glove sits between the two enabled ones, so expected orders read left, right with a
// gap closed in the middle. The empty algorithms section still has to be owned by some module,
// which is why most cases bring one that claims that key.
constexpr std::string_view kTwoGloves = R"({
  "devices": [
    {"type": "glove", "source": "left", "connection": {"kind": "serial"}, "settings": {}},
    {"type": "glove", "source": "off", "connection": {"kind": "serial"}, "settings": {}, "enabled": false},
    {"type": "glove", "source": "right", "connection": {"kind": "serial"}, "settings": {}}],
  "targets": [{"type": "hand", "side": "left", "source": "left"}],
  "algorithms": {}})";

// A module whose every answer the test sets.
class ScriptedModule final : public SdkModule {
 public:
  // With nothing but a name set, the module claims no key, offers no default section and registers
  // nothing successfully; a test fills in just the answers it cares about.
  explicit ScriptedModule(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  std::optional<std::string> config_key() const override { return key; }
  std::optional<json::Value> default_config_section() const override { return default_section; }
  std::optional<std::string> normalize_config_section(json::Value& section) const override {
    // Counted before the callback is consulted, so the counter records being asked at all, even
    // when no callback is set. It is mutable because this method is const.
    ++normalized;
    if (normalize) return normalize(section);
    return std::nullopt;
  }
  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override {
    if (registration) return registration(registrar);
    return {};
  }

  std::optional<std::string> key;
  std::optional<json::Value> default_section;
  std::function<std::optional<std::string>(json::Value&)> normalize;
  std::function<std::expected<void, RegistryError>(ModuleRegistrar&)> registration;
  mutable int normalized = 0;

 private:
  std::string name_;
};

// A hook that does nothing.
class IdleHook final : public BeforeExecuteHook {
 public:
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext&) override {
    // A null guard inside a successful result: installing worked and there is nothing to undo.
    return nullptr;
  }
};

// The count is captured by value because the returned factory runs after this function has ended.
// The check inside ties the factory to configurations with two enabled devices, such as
// kTwoGloves, where the disabled glove is absent from the catalog.
BeforeExecuteFactory hooks_factory(int count) {
  return [count](const BeforeExecuteContext& context) {
    EXPECT_EQ(context.device_catalog.size(), 2u);
    std::vector<std::shared_ptr<BeforeExecuteHook>> hooks;
    for (int i = 0; i < count; ++i) hooks.push_back(std::make_shared<IdleHook>());
    return std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>(std::move(hooks));
  };
}

class ResolveSystem : public ::testing::Test {
 protected:
  // The module pointers are not owned, so the caller keeps the modules alive. The list itself is
  // stored in the fixture and therefore outlasts both the builder and this call.
  std::expected<RobotSystem, SystemBuildError> resolve(MovraConfig config, std::vector<SdkModule*> modules) {
    modules_ = std::move(modules);
    return resolve_system(SystemBuilder(std::move(config), modules_), buffer);
  }

  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(128);
  FakeGloveRig rig;
  std::vector<SdkModule*> modules_;
};

// Follows one complete resolution and then looks at each part of the result: registries, hooks,
// devices, tasks and the idle starting state.
TEST_F(ResolveSystem, TheTestModulesGiveAFrozenSystemWithServicesAndHooks) {
  auto factories = rig.factories();
  factories.before_execute = hooks_factory(2);
  GloveLikeModule glove(factories);
  AlgorithmsLikeModule algorithms({"hand"});
  auto system = resolve(config_of(kTwoGloves), {&glove, &algorithms});
  ASSERT_TRUE(system.has_value()) << system.error().message();

  EXPECT_TRUE(system->extension_registry().is_frozen());
  EXPECT_EQ(system->extension_registry().name(), "extension");
  EXPECT_TRUE(system->service_registry().is_frozen());
  const auto retargeting =
      ServiceDescriptor::of<RetargetingServiceKind>("default").providers(system->service_registry());
  EXPECT_EQ(retargeting, std::vector<ProviderId>{*ProviderId::create("algorithms")});
  EXPECT_EQ(system->before_execute_hooks().size(), 2u);

  // One device per glove; the disabled one takes no part.
  EXPECT_EQ(rig.state().driver_calls, (std::vector<std::vector<std::string>>{{"left", "right"}}));
  ASSERT_EQ(system->device_order().size(), 2u);
  // The order follows the configuration, left before right, with the disabled source left out.
  EXPECT_EQ(system->physical_device_order(), (std::vector<std::string>{"left", "right"}));
  // One task per enabled glove, named after its source; the next check confirms that the scheduler
  // also maps the task name back to that source.
  EXPECT_EQ(system->scheduler().task_order(),
            (std::vector<std::string>{"glove_retargeting.left", "glove_retargeting.right"}));
  EXPECT_EQ(system->scheduler().task_sources().at("glove_retargeting.right").text(), "right");

  EXPECT_NE(system->admission().safety_slot, nullptr);
  // Compares pointers, so system and diagnostics must share the very buffer that was passed in and
  // not a second one of equal size.
  EXPECT_EQ(system->topic_buffer(), buffer);
  EXPECT_EQ(system->diagnostics().buffer(), buffer);
  EXPECT_FALSE(system->debug_trace().is_active());
  EXPECT_FALSE(system->runtime_observers().has_value());
  EXPECT_TRUE(system->recovery().entries().empty());
  // Resolution assembles the system without running it: no cycle has passed and no source has been
  // started.
  EXPECT_EQ(system->cycle(), 0u);
  EXPECT_TRUE(system->started_sources().empty());
  // The module's empty section went through normalization and is kept.
  ASSERT_NE(system->config().extension("algorithms"), nullptr);
}

// Debug output goes to a folder below the data root, so this test uses a temporary one. The folder
// is declared outside the inner block, which makes the system and its modules go before the folder
// does.
TEST_F(ResolveSystem, ADebugSectionGivesTheSystemAnActiveRecorder) {
  const platform::testing::TemporaryFolder folder("movra-resolution");
  const std::filesystem::path home = folder.path();
  {
    GloveLikeModule glove(rig.factories());
    AlgorithmsLikeModule algorithms({"hand"});
    MovraConfig config = config_of(kTwoGloves);
    // A default DebugConfig is enough: the presence of the section turns the recorder on, without
    // a single option set.
    config.debug = DebugConfig{};
    config.data_root = home;
    auto system = resolve(std::move(config), {&glove, &algorithms});
    ASSERT_TRUE(system.has_value()) << system.error().message();
    EXPECT_TRUE(system->debug_trace().is_active());
    EXPECT_TRUE(system->diagnostics().has_recorder());
    EXPECT_TRUE(system->runtime_observers().has_value());
    // The recorder's directory sits directly below logs in the data root; its own name is left
    // open here.
    EXPECT_EQ(system->debug_trace().runtime()->directory.parent_path(), home / "logs");
    // The drivers were handed the recorder with their runtime context.
    EXPECT_NE(rig.state().scripts.at("left")->attached.at("left").debug_trace, nullptr);
  }
}

// Calls resolve_system directly because the fixture's helper makes a plain builder with no place
// for these two options. modules_ is therefore filled by hand.
TEST_F(ResolveSystem, UsesTheBuildersRecorderAndHub) {
  GloveLikeModule glove(rig.factories());
  AlgorithmsLikeModule algorithms({"hand"});
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  modules_ = {&glove, &algorithms};
  auto system = resolve_system(SystemBuilder(config_of(kTwoGloves), modules_)
                                   .with_debug_recorder(DebugTraceRecorder())
                                   .with_diagnostics_hub(hub),
                               buffer);
  ASSERT_TRUE(system.has_value()) << system.error().message();
  // The hub is handed over by value, so identity is checked through its slot: equal slots mean
  // that the system kept this hub and did not create its own.
  EXPECT_EQ(system->diagnostics().slot(), hub.slot());
}

TEST_F(ResolveSystem, NoHookFactoryMeansNoHooks) {
  GloveLikeModule glove(rig.factories());
  AlgorithmsLikeModule algorithms({"hand"});
  auto system = resolve(config_of(kTwoGloves), {&glove, &algorithms});
  ASSERT_TRUE(system.has_value()) << system.error().message();
  EXPECT_TRUE(system->before_execute_hooks().empty());
  // Leaving the hook factory out affects the hooks alone; both gloves still get their task.
  EXPECT_EQ(system->scheduler().task_order().size(), 2u);
}

TEST_F(ResolveSystem, KeysAndSections) {
  // A key with spaces around a reserved word is not reserved; a module
  // without a section and without a default is not asked to normalize.
  ScriptedModule padded("padded");
  // The key is compared as written. " debug " differs from the reserved "debug" by its spaces and
  // is accepted, while a key made of spaces alone is refused in FailureTable.
  padded.key = " debug ";
  padded.default_section = parsed_json(R"({"from": "default"})");
  padded.normalize = [](json::Value& section) -> std::optional<std::string> {
    section["normalized"] = true;
    return std::nullopt;
  };
  ScriptedModule silent("silent");
  silent.key = "silent";
  GloveLikeModule glove(rig.factories());
  AlgorithmsLikeModule algorithms({"hand"});
  auto system = resolve(config_of(kTwoGloves), {&glove, &algorithms, &padded, &silent});
  ASSERT_TRUE(system.has_value()) << system.error().message();
  // Shows the order of the two steps: the configuration has no such section, so the default is
  // inserted first, and normalization then adds its own member to that default.
  EXPECT_EQ(*system->config().extension(" debug "),
            parsed_json(R"({"from": "default", "normalized": true})"));
  EXPECT_EQ(system->config().extension("silent"), nullptr);
  EXPECT_EQ(silent.normalized, 0);
}

// The owner has a default section that would be normalized, but the algorithms section of
// kTwoGloves belongs to nobody here. The count of 0 proves that ownership is settled for the whole
// configuration first.
TEST_F(ResolveSystem, AnUnownedSectionFailsBeforeAnySectionIsNormalized) {
  ScriptedModule owner("owner");
  owner.key = "owned";
  owner.default_section = parsed_json("{}");
  auto system = resolve(config_of(kTwoGloves), {&owner});
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().message(), "no module owns top-level configuration key algorithms");
  EXPECT_EQ(owner.normalized, 0);
}

// Each failure row, with its step's error variant and exact text.
TEST_F(ResolveSystem, FailureTable) {
  // One value per error variant that the table expects. A new value also needs a case in the
  // switch at the end of the test.
  enum class Kind { Config, Registry, ServiceResolution, DriverConstruction, RuntimeSchedule };
  // arrange may alter the configuration and fills the module list from empty, so a row starts from
  // kTwoGloves and spells out just what makes its step fail. Everything needed by earlier steps
  // has to be in order, or an earlier error would be reported instead.
  struct Row {
    const char* step;
    std::function<void(MovraConfig&, std::vector<std::unique_ptr<SdkModule>>&)> arrange;
    Kind kind;
    std::string message;
  };
  // Takes the factories by value, so a row can change its own copy without affecting the rows
  // after it.
  auto glove = [](std::vector<std::unique_ptr<SdkModule>>& modules, testing::GloveLikeFactories factories) {
    modules.push_back(std::make_unique<GloveLikeModule>(std::move(factories)));
  };
  auto algorithms = [](std::vector<std::unique_ptr<SdkModule>>& modules) {
    modules.push_back(std::make_unique<AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
  };
  // Returns a pointer to the module so that the row can script it further. The pointer stays good
  // when the vector grows, because growth moves the unique_ptr and not the module it owns.
  auto keyed = [](std::vector<std::unique_ptr<SdkModule>>& modules, std::string name, std::string key) {
    auto module = std::make_unique<ScriptedModule>(std::move(name));
    module->key = std::move(key);
    ScriptedModule& made = *module;
    modules.push_back(std::move(module));
    return &made;
  };
  const std::vector<Row> rows = {
      {"1 data home",
       [&](MovraConfig& config, auto& modules) {
         // Without a configured data root the MOVRA_HOME variable decides, and the loop's setup
         // gives it a relative path. The other rows keep their data root and so do not depend on
         // it.
         config.data_root.reset();
         algorithms(modules);
       },
       Kind::Config, "MOVRA_HOME must be a non-empty absolute path"},
      {"2 reserved key",
       [&](MovraConfig&, auto& modules) {
         algorithms(modules);
         keyed(modules, "tracer", "debug");
       },
       Kind::Config, "module tracer declares invalid top-level configuration key debug"},
      {"2 blank key",
       [&](MovraConfig&, auto& modules) {
         algorithms(modules);
         // The message repeats the key unchanged, so the expected text ends in four spaces: one
         // separator and the three of the key.
         keyed(modules, "blank", "   ");
       },
       Kind::Config, "module blank declares invalid top-level configuration key    "},
      {"2 key claimed twice",
       [&](MovraConfig&, auto& modules) {
         algorithms(modules);
         // The first owner is the AlgorithmsLikeModule, which claims the same key; the error names
         // both modules.
         keyed(modules, "copycat", "algorithms");
       },
       Kind::Config,
       "top-level configuration key algorithms is owned by multiple modules: algorithms, copycat"},
      {"3 unowned section", [&](MovraConfig&, auto&) {}, Kind::Config,
       "no module owns top-level configuration key algorithms"},
      {"4 section refused",
       [&](MovraConfig&, auto& modules) {
         // The scripted module takes over the algorithms key, so the ownership check passes and
         // its refusal is the first error. The text reaches the caller without a prefix.
         keyed(modules, "algorithms", "algorithms")->normalize = [](json::Value&) {
           return std::optional<std::string>("algorithms section requires packages");
         };
       },
       Kind::Config, "algorithms section requires packages"},
      {"5 configuration invalid after normalization",
       [&](MovraConfig&, auto& modules) {
         // Replaces the object by the number 5 and reports success, so the module raises no
         // objection and the check after normalization has to catch it.
         keyed(modules, "algorithms", "algorithms")->normalize = [](json::Value& section) {
           section = 5;
           return std::optional<std::string>();
         };
       },
       Kind::Config, "top-level configuration extension algorithms must be an object"},
      {"6 registration refused",
       [&](MovraConfig&, auto& modules) {
         glove(modules, rig.factories());
         algorithms(modules);
         // The glove module has already registered a task factory under "glove". An empty factory
         // will do, because the registration is turned down before anyone could call it.
         keyed(modules, "second", "second")->registration = [](ModuleRegistrar& registrar) {
           return registrar.register_<RuntimeTaskFactoryKind>(
               "glove", FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory()));
         };
       },
       Kind::Registry,
       "extension registry runtime_task_factory registration for glove conflicts under Unique policy: "
       "existing "
       "providers [glove], incoming provider second"},
      {"7 target type nobody serves",
       [&](MovraConfig&, auto& modules) {
         glove(modules, rig.factories());
         // Built without target types, this module owns the algorithms section but serves nothing,
         // so the hand target of kTwoGloves has no handler.
         modules.push_back(std::make_unique<AlgorithmsLikeModule>());
       },
       Kind::Registry, "no module supports target type hand"},
      {"9 service factory failed",
       [&](MovraConfig&, auto& modules) {
         keyed(modules, "algorithms", "algorithms")->registration = [](ModuleRegistrar& registrar) {
           // The handler for hand must be there, or the row would stop at the target check and not
           // reach the service factory.
           if (auto done = registrar.register_<TargetTypeHandlerKind>(
                   "hands",
                   std::make_shared<const testing::FixedTargetTypeHandler>(std::vector<std::string>{"hand"}));
               !done) {
             return done;
           }
           class Failing final : public ServiceFactory {
            public:
             std::string name() const override { return "failing"; }
             std::vector<ServiceDescriptor> service_descriptors() const override {
               return {ServiceDescriptor::of<RetargetingServiceKind>("default")};
             }
             std::vector<ServiceDescriptor> dependencies() const override { return {}; }
             std::expected<void, Refusal> build(const ServiceBuildResources&,
                                                ServiceContext&) const override {
               // The refusal is wrapped with the factory's name, giving "service factory failing
               // failed: no package store"; the first "failing" is the name.
               return std::unexpected(std::string("no package store"));
             }
           };
           return registrar.register_<ServiceFactoryKind>("failing", std::make_shared<const Failing>());
         };
       },
       Kind::ServiceResolution, "service factory failing failed: no package store"},
      {"11 required service missing",
       [&](MovraConfig&, auto& modules) {
         auto factories = rig.factories();
         factories.before_execute = hooks_factory(1);
         glove(modules, factories);
         // Registers a handler for hand but no service factory. The hook factory needs the
         // retargeting service, and the consumer label in the error shows that the requirement
         // came from it and not from another service.
         keyed(modules, "algorithms", "algorithms")->registration = [](ModuleRegistrar& registrar) {
           return registrar.register_<TargetTypeHandlerKind>(
               "hands",
               std::make_shared<const testing::FixedTargetTypeHandler>(std::vector<std::string>{"hand"}));
         };
       },
       Kind::ServiceResolution,
       "service factory before_execute_factory[glove-terminal] requires missing service "
       "retargeting_service[default]"},
      {"11 before-execute factory failed",
       [&](MovraConfig&, auto& modules) {
         auto factories = rig.factories();
         // The regular algorithms module supplies the required service here, so the factory is
         // really called and its own refusal becomes the error.
         factories.before_execute = [](const BeforeExecuteContext&) {
           return std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>(
               std::unexpect, "terminal is not interactive");
         };
         glove(modules, factories);
         algorithms(modules);
       },
       Kind::ServiceResolution, "service factory glove-terminal failed: terminal is not interactive"},
      {"12 driver construction",
       [&](MovraConfig&, auto& modules) {
         auto factories = rig.factories();
         // Both gloves use the serial connection, but the error names the first of them, left.
         factories.serial_driver = [](std::span<const DeviceSpec>, const FactoryServices&) {
           return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>(
               std::unexpect, DriverFactoryError(DeviceRuntimeError("serial port busy")));
         };
         glove(modules, factories);
         algorithms(modules);
       },
       Kind::DriverConstruction, "driver construction failed for left: serial port busy"},
      {"13 runtime task period",
       [&](MovraConfig&, auto& modules) {
         // Negative, so scheduling refuses the task after devices and tasks were built. The value
         // lives in the shared rig and would leak into later rows if the loop did not reset it.
         rig.state().task_period = -1.0;
         glove(modules, rig.factories());
         algorithms(modules);
       },
       Kind::RuntimeSchedule, "runtime task glove_retargeting.left has an invalid tick period: -1"},
  };

  const char* saved_home = std::getenv("MOVRA_HOME");
  // Copied at once, since the pointer from getenv may become invalid when setenv changes the
  // variable. The optional keeps an unset variable apart from one set to an empty text.
  const std::optional<std::string> saved = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  setenv("MOVRA_HOME", "relative/home", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    rig.state().task_period = 0.01;
    MovraConfig config = config_of(kTwoGloves);
    // Declared before the system, so the modules are destroyed after the result that was built
    // from them.
    std::vector<std::unique_ptr<SdkModule>> owned;
    row.arrange(config, owned);
    std::vector<SdkModule*> modules;
    for (auto& m : owned) modules.push_back(m.get());
    auto system = resolve(std::move(config), modules);
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().message(), row.message);
    const auto& error = system.error();
    // The text alone would not show which variant carries it; get_if gives null for any variant
    // other than the one held.
    switch (row.kind) {
      case Kind::Config:
        EXPECT_NE(error.get_if<SystemBuildError::Config>(), nullptr);
        break;
      case Kind::Registry:
        EXPECT_NE(error.get_if<SystemBuildError::Registry>(), nullptr);
        break;
      case Kind::ServiceResolution:
        EXPECT_NE(error.get_if<SystemBuildError::ServiceResolution>(), nullptr);
        break;
      case Kind::DriverConstruction:
        EXPECT_NE(error.get_if<SystemBuildError::DriverConstruction>(), nullptr);
        break;
      case Kind::RuntimeSchedule:
        EXPECT_NE(error.get_if<SystemBuildError::RuntimeSchedule>(), nullptr);
        break;
    }
  }
  if (saved) {
    setenv("MOVRA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("MOVRA_HOME");
  }
}

// A blank name is treated as a programming error and thrown, where the table's failures come back
// as values. The try block is there to check the text as well as the type.
TEST_F(ResolveSystem, ABlankModuleNameStops) {
  // A single space counts as empty.
  ScriptedModule nameless(" ");
  AlgorithmsLikeModule algorithms({"hand"});
  try {
    (void)resolve(config_of(kTwoGloves), {&algorithms, &nameless});
    ADD_FAILURE() << "expected InvariantFailure";
  } catch (const InvariantFailure& stop) {
    EXPECT_STREQ(stop.what(), "module names must not be empty");
  }
}

// --- Release order --------------------------------------------------------

// Appends its name to the shared log when destroyed.
struct DropToken {
  // Deleted copying also rules out implicit moves, so one token stands for exactly one log entry.
  DropToken(std::shared_ptr<Log> log, std::string name) : log(std::move(log)), name(std::move(name)) {}
  // The destructor body runs before the members go, so the log is still held here; sharing its
  // ownership keeps it alive however late the token is released.
  ~DropToken() { log->push_back(name); }
  DropToken(const DropToken&) = delete;
  DropToken& operator=(const DropToken&) = delete;
  std::shared_ptr<Log> log;
  std::string name;
};

class LoggedHook final : public BeforeExecuteHook {
 public:
  // The token is a member, so "hook" is logged when the hook object itself is destroyed, whoever
  // held it last. The driver and the task below work the same way.
  explicit LoggedHook(std::shared_ptr<Log> log) : token_(std::move(log), "hook") {}
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext&) override {
    return nullptr;
  }

 private:
  DropToken token_;
};

class LoggedDriver final : public PhysicalDriver {
 public:
  explicit LoggedDriver(std::shared_ptr<Log> log) : token_(std::move(log), "driver") {}
  void attach_runtime(const SourceId&, const DeviceRuntimeContext&) override {}
  std::expected<void, DeviceRuntimeError> connect() override { return {}; }
  std::expected<void, DeviceRuntimeError> start(const SourceId&) override { return {}; }
  std::expected<void, DeviceRuntimeError> disconnect() override { return {}; }
  DeviceStatus device_status(const SourceId&) override { return {}; }

 private:
  DropToken token_;
};

class LoggedTask final : public RuntimeTask {
 public:
  // The period is a parameter so that the module can build a task the scheduler accepts (0.01) or
  // refuses (-1.0).
  LoggedTask(std::shared_ptr<Log> log, double period) : token_(std::move(log), "task"), period_(period) {}
  std::string name() const override { return "logged"; }
  double tick_period() const override { return period_; }
  std::expected<void, RuntimeOperationError> run(const RuntimeTaskContext&) override { return {}; }
  std::expected<void, RuntimeOperationError> start(const RuntimeTaskContext&) override { return {}; }
  std::expected<void, RuntimeOperationError> stop(const RuntimeTaskContext&) override { return {}; }

 private:
  DropToken token_;
  double period_;
};

// Publishes a service that logs its release, made fresh by each build so
// that only the "service" registry holds it.
class LoggedServiceFactory final : public ServiceFactory {
 public:
  explicit LoggedServiceFactory(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::string name() const override { return "logged"; }
  std::vector<ServiceDescriptor> service_descriptors() const override {
    return {ServiceDescriptor::of<RetargetingServiceKind>("default")};
  }
  std::vector<ServiceDescriptor> dependencies() const override { return {}; }
  std::expected<void, Refusal> build(const ServiceBuildResources&, ServiceContext& context) const override {
    auto token = std::make_shared<DropToken>(log_, "service");
    // A shared_ptr made from a null pointer and a deleter still counts its owners and runs the
    // deleter when the last one leaves. The lambda holds the token by then, because the local copy
    // ends with build(), and resetting it logs "service" at that moment. It must be mutable to
    // change its captured copy.
    std::shared_ptr<RetargetingService> service(nullptr,
                                                [token](RetargetingService*) mutable { token.reset(); });
    if (auto done = context.publish<RetargetingServiceKind>("default", std::move(service)); !done) {
      return std::unexpected(done.error().message());
    }
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
};

// Registers one of everything, each logging its release: the factories
// share an "extension" token, which goes with the "extension" registry.
class LoggedModule final : public SdkModule {
 public:
  // Coverage makes a driver report a source nobody configured; TaskPeriod makes the first task
  // unacceptable. Both let the earlier steps succeed, so there is something to release.
  enum class Fail { Nothing, Coverage, TaskPeriod };

  LoggedModule(std::shared_ptr<Log> log, Fail fail) : log_(std::move(log)), fail_(fail) {}

  std::string name() const override { return "logged"; }
  std::optional<std::string> config_key() const override { return "algorithms"; }

  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override {
    // The driver, task and hook factories below each hold a copy of this token. "extension" is
    // therefore logged once, when the last of them is destroyed, and not when this function
    // returns.
    auto token = std::make_shared<DropToken>(log_, "extension");
    // Local copies let the factories capture values instead of the module itself.
    auto log = log_;
    const Fail fail = fail_;
    auto key = PhysicalDriverKey::from_texts("glove", "serial");
    auto drivers = PhysicalDriverFactory(
        [token, log, fail](std::span<const DeviceSpec> devices, const FactoryServices&) {
          std::vector<std::shared_ptr<PhysicalDevice>> built;
          for (const auto& device : devices) {
            std::vector<DeviceCapabilities> outputs;
            outputs.push_back(DeviceCapabilities::create(device));
            // With Coverage the left device claims two outputs, left and ghost, and the loop then
            // stops after it. One driver exists when the check fails, which is why that case logs
            // "driver" once.
            if (fail == Fail::Coverage)
              outputs.push_back(DeviceCapabilities::create(testing::device_spec("ghost")));
            built.push_back(std::make_shared<PhysicalDevice>(*PhysicalDevice::create(
                device.source.text(), std::make_unique<LoggedDriver>(log), std::move(outputs))));
            if (fail == Fail::Coverage) break;
          }
          return std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>(
              std::move(built));
        });
    auto tasks = RuntimeTaskFactory(
        [token, log, fail](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
          // One task per device. With TaskPeriod the first one already carries -1.0 and is
          // refused, so a single "task" is logged.
          return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>(
              std::vector<std::shared_ptr<RuntimeTask>>{
                  std::make_shared<LoggedTask>(log, fail == Fail::TaskPeriod ? -1.0 : 0.01)});
        });
    auto hooks = BeforeExecuteFactory([token, log](const BeforeExecuteContext&) {
      return std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string>(
          std::vector<std::shared_ptr<BeforeExecuteHook>>{std::make_shared<LoggedHook>(log)});
    });
    if (auto done = registrar.register_<TargetTypeHandlerKind>(
            "hands",
            std::make_shared<const testing::FixedTargetTypeHandler>(std::vector<std::string>{"hand"}));
        !done) {
      return done;
    }
    // This factory carries the log but not the extension token; its service logs for itself.
    if (auto done = registrar.register_<ServiceFactoryKind>(
            "logged", std::make_shared<const LoggedServiceFactory>(log_));
        !done) {
      return done;
    }
    if (auto done = registrar.register_<PhysicalDriverFactoryKind>(
            *key, FactoryRegistration<PhysicalDriverFactory>(drivers));
        !done) {
      return done;
    }
    if (auto done = registrar.register_<RuntimeTaskFactoryKind>(
            "glove", FactoryRegistration<RuntimeTaskFactory>(tasks));
        !done) {
      return done;
    }
    return registrar.register_<BeforeExecuteFactoryKind>("logged",
                                                         FactoryRegistration<BeforeExecuteFactory>(hooks));
  }

 private:
  std::shared_ptr<Log> log_;
  Fail fail_;
};

// The module holds no token, so the log shows just what resolution built and gave up. In both
// cases the release ends with hook, service, extension, the reverse of the order in which they
// came to be.
TEST_F(ResolveSystem, AFailedResolutionReleasesTheLaterBuiltFirst) {
  struct Case {
    LoggedModule::Fail fail;
    Log released;
  } cases[] = {
      // Building the devices: those built before the coverage check go inside it.
      {LoggedModule::Fail::Coverage, {"driver", "hook", "service", "extension"}},
      // Building the tasks: the refused task, then the devices built before it.
      {LoggedModule::Fail::TaskPeriod, {"task", "driver", "driver", "hook", "service", "extension"}},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<Log>();
    LoggedModule module(log, c.fail);
    // The result now holds nothing but the error, so everything built has been released by the
    // time the log is compared.
    auto system = resolve(config_of(kTwoGloves), {&module});
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(*log, c.released) << system.error().message();
  }
}

// The block ends the system before the log is read. Two gloves give two drivers and two tasks, the
// single factory gives one hook, and "extension" comes first here where it came last after a
// failure.
TEST_F(ResolveSystem, TheRobotSystemReleasesItsFieldsInDeclarationOrder) {
  auto log = std::make_shared<Log>();
  LoggedModule module(log, LoggedModule::Fail::Nothing);
  {
    auto system = resolve(config_of(kTwoGloves), {&module});
    ASSERT_TRUE(system.has_value()) << system.error().message();
    // Empty while the system lives: a successful resolution must not drop or rebuild any of the
    // logged parts on its way.
    EXPECT_TRUE(log->empty());
  }
  EXPECT_EQ(*log, (Log{"extension", "service", "driver", "driver", "hook", "task", "task"}));
}

}  // namespace
}  // namespace movra
