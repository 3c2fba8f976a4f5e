// SDK core construction against the stand-in modules, on a real temporary
// data home (MOVRA_HOME), with the debug trace read back from disk.

#include "core/sdk/sdk_core.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "platform/testing/files.hpp"

namespace movra {
namespace {

using testing::AlgorithmsLikeModule;
using testing::FakeGloveRig;
using testing::GloveLikeModule;
using testing::TemporaryDataHome;

// Checks SDK creation by running it on JSON text with fake gloves and comparing the returned
// values, the error texts and the trace files on disk. Most tests use the fixture, whose `create`
// passes the current `modules_`, so a test swaps modules by reassigning that vector first.
// `events_of` returns event names and also fills `last_records_`, so it has to run before a test
// looks up a record's fields. The announcement test with a throwing observer builds its system
// through a lifecycle rig instead. Malformed JSON is reported by `parse` as a non-fatal failure,
// and the test goes on with a default value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

using movra::platform::testing::read_file;

// Members of an object without the enclosing braces and without a trailing comma; `config_with`
// adds both as needed.
constexpr std::string_view kGloves = R"(
  "devices": [
    {"type": "glove", "source": "left", "side": "left", "connection": {"kind": "serial"}, "settings": {}},
    {"type": "glove", "source": "right", "side": "right", "connection": {"kind": "serial"}, "settings": {}}],
  "targets": [{"type": "hand", "source": {"type": "glove", "side": "left"}}],
  "algorithms": {})";

// The member text is inserted verbatim, so a case can pass a wrong type such as `"debug": true`.
// An empty argument gives a configuration with no debug member at all, which is a different case
// from `"debug": null`.
std::string config_with(std::string_view debug_member) {
  std::string text = "{";
  text += kGloves;
  if (!debug_member.empty()) {
    text += ", ";
    text += debug_member;
  }
  return text + "}";
}

// Refuses the devices in the given stage, like a serial discovery that finds
// no glove.
class FailingPreparation final : public SdkModule {
 public:
  // The stage is chosen by the test so that it can check that the trace repeats what the module
  // reported.
  explicit FailingPreparation(ConfigResolutionStage stage) : stage_(stage) {}
  std::string name() const override { return "probe"; }
  // Registration succeeds, so the refusal can come only from device preparation.
  std::expected<void, RegistryError> register_(ModuleRegistrar&) override { return {}; }
  std::expected<void, DevicePreparationFailure> prepare_devices(json::Value&, const DebugTraceRecorder&,
                                                                const DiagnosticsHub&) override {
    return std::unexpected(DevicePreparationFailure{"no glove answered on any serial port", stage_});
  }

 private:
  ConfigResolutionStage stage_;
};

class SdkCoreTest : public ::testing::Test {
 protected:
  std::expected<SdkCore, SystemBuildError> create(std::string_view text) {
    return SdkCore::create(parse(text), modules_);
  }

  // The events of one stream of the only session, in file order.
  std::vector<std::string> events_of(std::string_view stream) const {
    std::vector<std::string> events;
    const auto logs = home_ / "logs";
    std::vector<std::filesystem::path> sessions;
    // Throws when the logs directory does not exist, so `events_of` is only for tests that expect
    // a session; the others ask `logs_exist`.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) sessions.push_back(entry.path());
    EXPECT_EQ(sessions.size(), 1u);
    // EXPECT_EQ does not stop the function, so this return keeps `sessions[0]` from being read on
    // an empty list.
    if (sessions.size() != 1) return events;
    const std::string text = read_file(sessions[0] / (std::string(stream) + ".jsonl"));
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // Only lines ended by a newline count: a file with one complete line and a partly written
      // second one yields one event.
      if (end == std::string::npos) break;
      const json::Value record = parse(text.substr(start, end - start));
      events.push_back(record.at("event").get<std::string>());
      // Keyed by event name, so a later record of the same event replaces the earlier one.
      last_records_[events.back()] = record;
      start = end + 1;
    }
    return events;
  }

  bool logs_exist() const { return std::filesystem::exists(home_ / "logs"); }

  TemporaryDataHome data_home_{"movra-sdk-core"};
  const std::filesystem::path home_ = data_home_.path();
  FakeGloveRig rig_;
  GloveLikeModule glove_{rig_.factories()};
  AlgorithmsLikeModule algorithms_{{"hand"}};
  // Holds pointers to the two modules above, and `glove_` is built from `rig_`, so the declaration
  // order of these members matters.
  std::vector<SdkModule*> modules_{&glove_, &algorithms_};
  // Mutable because `events_of` is const but stores the parsed records here.
  mutable std::map<std::string, json::Value> last_records_;
};

TEST_F(SdkCoreTest, ASuccessfulCreationRecordsItsResolutionInOrderAndAnnouncesOnce) {
  {
    auto core = create(config_with(R"("debug": {"detail": "summary"})"));
    ASSERT_TRUE(core.has_value()) << core.error().message();
    ASSERT_TRUE(core->user_config.has_value());
    // The copy is the configuration as given: the debug member holds just `detail`, with no
    // defaults filled in.
    EXPECT_EQ(core->user_config->at("debug"), parse(R"({"detail": "summary"})"));
    ASSERT_TRUE(core->resolved_config.has_value());
    EXPECT_TRUE(core->resolved_config->contains("targets"));
    EXPECT_TRUE(core->resolved_config->contains("algorithms"));
    // Both gloves are listed although neither sets `enabled`, so a device that leaves it out
    // counts as enabled.
    ASSERT_EQ(core->device_catalog.size(), 2u);

    // No wait is needed first, as `create` flushes before it returns.
    EXPECT_EQ(events_of("system"),
              (std::vector<std::string>{"config_resolution_started", "config_resolution_completed",
                                        "config_resolved"}));
    EXPECT_EQ(last_records_["config_resolution_started"].at("fields"),
              parse(R"({"stage": "config_validation"})"));
    EXPECT_EQ(last_records_["config_resolution_completed"].at("fields"),
              parse(R"({"stage": "system_build"})"));

    core->announce_initialized("1.2.3", 20);
    // The second call must add a second diagnostic but no second trace record; the checks below
    // cover both.
    core->announce_initialized("1.2.3", 20);
    // Announcing does not flush, so the file is complete only after this wait.
    core->system.debug_trace().wait_idle();
    EXPECT_EQ(events_of("system"),
              (std::vector<std::string>{"config_resolution_started", "config_resolution_completed",
                                        "config_resolved", "sdk_initialized"}));

    // The diagnostic goes out on every announcement.
    int announced = 0;
    for (const auto& sample : core->system.diagnostics().retained_events()) {
      if (sample->value->code == "sdk_initialized") {
        ++announced;
        EXPECT_EQ(sample->value->target, std::optional<std::string>("system"));
        EXPECT_EQ(sample->value->fields,
                  parse(R"({"abi_version": 20, "sdk_version": "1.2.3"})").get<json::Object>());
      }
    }
    EXPECT_EQ(announced, 2);
    // The fakes the rig keeps hold the recorder too; the runtime's close is
    // what ends the session.
    core->system.debug_trace().close();
  }
}

// A trace seam of the diagnostics hub that fails the way foreign code can.
class ThrowingTraceRecorder final : public DiagnosticsTraceRecorder {
 public:
  // Throws on the request for an observer, so the hub never gets one to call.
  std::shared_ptr<DiagnosticEventObserver> observer(const DiagnosticObserverKey&) override {
    throw std::runtime_error("observer gone");
  }
};

TEST(SdkCoreAnnouncement, AFailingEmissionNeverReachesTheCaller) {
  testing::LifecycleRig rig;
  rig.hub = DiagnosticsHub::create(rig.buffer, std::make_shared<ThrowingTraceRecorder>());
  rig.build({{"a", {"a"}}});
  // Assembled directly from the rig's system instead of through `create`, so no configuration is
  // involved.
  const SdkCore core{std::move(*rig.system), {}, std::nullopt, std::nullopt};
  EXPECT_NO_THROW(core.announce_initialized("1.2.3", 20));
  // Repeated to show that the first failure leaves the instance usable.
  EXPECT_NO_THROW(core.announce_initialized("1.2.3", 20));
}

TEST_F(SdkCoreTest, ACompilerFailureRecordsTheStageReachedAndReturnsTheCompilersText) {
  FailingPreparation probe(ConfigResolutionStage::Discovery);
  // The probe goes last, behind the two regular modules, and its refusal is what makes the
  // compiler fail.
  modules_ = {&glove_, &algorithms_, &probe};
  auto core = create(config_with(R"("debug": {"detail": "summary"})"));
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error().message(), "no glove answered on any serial port");
  EXPECT_EQ(events_of("system"),
            (std::vector<std::string>{"config_resolution_started", "config_resolution_failed"}));
  // The stage comes from the probe, while the error is the fixed text; the probe's own message
  // reaches only the caller.
  EXPECT_EQ(last_records_["config_resolution_failed"].at("fields"),
            parse(R"({"stage": "discovery", "error": "SDK configuration resolution failed"})"));
}

// Makes the serial driver factory fail, so that the configuration compiles and normalizes and the
// error first arises in the system build. The expected message joins the source of the first
// device, `left`, with the runtime error `the port is busy`.
TEST_F(SdkCoreTest, ABuildFailureRecordsItsStageAndReturnsTheBuildersText) {
  struct Case {
    std::string config;
    std::string message;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"devices": [{"type": "glove", "source": "left", "connection": {"kind": "serial"}, "settings": {}}],
           "targets": [], "debug": {}, "algorithms": {}})",
       "driver construction failed for left: the port is busy",
       R"({"stage": "system_build", "error": "SDK system build failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // `events_of` expects exactly one session, so logs of an earlier case have to go.
    std::filesystem::remove_all(home_ / "logs");
    rig_.state().scripts.clear();
    testing::GloveLikeFactories factories = rig_.factories();
    factories.serial_driver = [](std::span<const DeviceSpec> devices, const FactoryServices&)
        -> std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> {
      return std::unexpected(
          DriverFactoryError(DeviceRuntimeError("the port is busy"), devices.front().source.text()));
    };
    GloveLikeModule failing_glove(factories);
    // Points at a module that lives for one round of the loop, so it has to be set again in each
    // round.
    modules_ = {&failing_glove, &algorithms_};
    auto core = create(c.config);
    ASSERT_FALSE(core.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(core.error().message(), c.message);
    }
    EXPECT_EQ(events_of("system"),
              (std::vector<std::string>{"config_resolution_started", "config_resolution_failed"}));
    EXPECT_EQ(last_records_["config_resolution_failed"].at("fields"), parse(c.payload));
  }
}

TEST_F(SdkCoreTest, DebugSectionsThatCreateNoSession) {
  struct Case {
    std::string debug_member;
    std::optional<std::string> error;  // none: the creation succeeds
  };
  // The first two cases succeed without a trace. The other four are refused while the debug
  // section is read, before a recorder is created.
  const Case cases[] = {
      {"", std::nullopt},
      {R"("debug": null)", std::nullopt},
      {R"("debug": true)", "invalid type: boolean `true`, expected struct DebugConfig"},
      {R"("debug": {"detail": "verbose"})",
       R"(invalid debug detail "verbose"; expected one of: summary, full)"},
      {R"("debug": {"modules": ["device", "system"]})",
       R"(invalid debug module "system"; expected one of: transport, device, capture, calibration, retargeting, output)"},
      {R"("debug": {"sample_rate": 0})", "debug sample_rate must be a positive integer or None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_member);
    auto core = create(config_with(c.debug_member));
    if (c.error) {
      ASSERT_FALSE(core.has_value());
      EXPECT_EQ(core.error().message(), *c.error);
    } else {
      ASSERT_TRUE(core.has_value()) << core.error().message();
      EXPECT_FALSE(core->user_config.has_value());
      EXPECT_FALSE(core->resolved_config.has_value());
      EXPECT_FALSE(core->system.debug_trace().is_active());
    }
    // Holds for refused and successful cases alike. The cases share one data home, so logs left by
    // one would also fail those after it.
    EXPECT_FALSE(logs_exist());
  }
}

// Replaces the fixture's data home with a relative path, which is refused. The debug section would
// otherwise open a session, but the data home is resolved first, so the error is about the
// variable and names it.
TEST_F(SdkCoreTest, AnUnusableDataHomeFailsBeforeAnythingExists) {
  ::setenv("MOVRA_HOME", "relative/home", 1);
  auto core = create(config_with(R"("debug": {})"));
  ASSERT_FALSE(core.has_value());
  EXPECT_NE(core.error().message().find("MOVRA_HOME"), std::string::npos) << core.error().message();
}

}  // namespace
}  // namespace movra
