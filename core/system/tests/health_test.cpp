// The health snapshot: device entries from the status topics, counts, the
// choice of last_error and the alarms from the diagnostics, and its JSON.

#include "core/system/health.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/system/robot_system.hpp"
#include "core/system/tests/system_fixture.hpp"
#include "core/topic/topic.hpp"
#include "platform/testing/console.hpp"

namespace movra {
namespace {

// Checks how a health snapshot is built from the latest device statuses and the diagnostics, and
// how it is written as JSON. World pairs a topic buffer with a diagnostics hub publishing into it,
// and the table cases replay a list of status and event steps there before comparing the exact
// text. Step order matters, since the choice of last_error depends on which publication is newer.
// Separate tests cover events dropped from a short history, status slots that do not fit the
// source, creation of an absent slot, and the narrower scope used by SystemContext.
SourceId source(const std::string& text) { return *SourceId::create(text); }

// Keeps the order given, so a case can ask for "right" before "left" and show that the devices
// still come out sorted by key.
std::vector<SourceId> sources_of(const std::vector<std::string>& texts) {
  std::vector<SourceId> out;
  for (const auto& text : texts) out.push_back(source(text));
  return out;
}

// A buffer and hub of its own for each test, so counts and sequences begin afresh.
struct World {
  // The map limits the history of single topics by key; the history test below uses it to keep
  // just two diagnostic events.
  explicit World(std::map<std::string, std::uint64_t> capacities = {})
      : buffer(*TopicBuffer::create(128, std::move(capacities))),
        hub(DiagnosticsHub::create(buffer, nullptr,
                                   std::make_shared<platform::testing::RecordingConsole>())) {}

  // Publishes through the source's usual status topic. The slot is requested on each call, so
  // repeated calls for a source publish into the same one.
  void status(const std::string& source_text, bool connected, bool stale,
              std::optional<std::string> last_error = std::nullopt) {
    auto slot = buffer->slot<DeviceStatus>(Topic::source(source(source_text), device_status_topic_key));
    ASSERT_TRUE(slot.has_value());
    (*slot)->publish(DeviceStatus{.device_type = "glove",
                                  .connected = connected,
                                  .stale = stale,
                                  .timestamp = 1.0,
                                  .last_error = std::move(last_error),
                                  .reconnect_count = 0,
                                  .fields = {}});
  }

  void event(DiagnosticLevel level, const std::string& code, std::optional<std::string> from = std::nullopt,
             std::optional<DiagnosticCondition> condition = std::nullopt) {
    DiagnosticEvent e = DiagnosticEvent::create(level, code, "message", std::nullopt, std::move(from), {});
    // Set after creation because create() is not given a condition. Without one the event stands
    // alone; with one it opens or resolves an issue, which is counted through its summary.
    e.condition = condition;
    hub.emit(std::move(e));
  }

  // Must be declared before hub: members are initialised in declaration order, and the hub is
  // created from this buffer.
  std::shared_ptr<TopicBuffer> buffer;
  DiagnosticsHub hub;
};

// One publication, in the order the case lists them (which is the order of
// their sequences).
struct StatusStep {
  std::string source;
  bool connected;
  bool stale;
  std::optional<std::string> last_error;
};
struct EventStep {
  DiagnosticLevel level;
  std::string code;
  // An empty source means the event belongs to the whole instance and not to a device.
  std::optional<std::string> source;
  std::optional<DiagnosticCondition> condition;
};
using Step = std::variant<StatusStep, EventStep>;

struct HealthCase {
  // Also becomes the gtest case name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> sources;
  // Reordering steps can change the result: a status error followed by link_error gives last_error
  // "link_error", while the reverse order keeps "status error".
  std::vector<Step> steps;
  // All also counts events without a source, Sources leaves them out: the same config_error gives
  // error_count 1 under the first and 0 under the second. An event from "right" is left out even
  // under All when just "left" is asked for.
  HealthScope scope;
  std::string json;
};

constexpr auto kW = DiagnosticLevel::Warning;
constexpr auto kE = DiagnosticLevel::Error;
constexpr auto kActive = DiagnosticCondition::Active;

// The fixed tail of a snapshot with no alarms.
std::string tail(const char* last_error, bool overrun = false, bool callback = false) {
  // The text is inserted as it stands, so callers pass either null or a string with its JSON
  // quotes included.
  std::string s = std::string(",\"last_error\":") + last_error;
  s += std::string(",\"runtime_overrun\":") + (overrun ? "true" : "false");
  s += std::string(",\"topic_callback_error\":") + (callback ? "true" : "false") + "}";
  return s;
}

// These two strings must stay above kCases, which joins them into its rows during static
// initialisation; within one source file that runs in order of definition.
const std::string kFresh = R"({"connected":true,"stale":false,"last_error":null})";
// A source without any status reads as disconnected and stale, which is enough to make the
// snapshot not ok.
const std::string kNever = R"({"connected":false,"stale":true,"last_error":null})";

// The newest error, from a status or an event, becomes last_error; runtime_overrun fills it just
// when there is no error, even if the overrun came later. Debug and Info events add to no count
// but still set the two alarms. A warning alone leaves ok true: in the last row battery_low stays
// active and gives warning_count 1, "charging" is Info and adds nothing, and glove_lost is
// resolved, so error_count is 0.
const HealthCase kCases[] = {
    {"NeverPublished",
     {"left"},
     {},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":0,"devices":{"left":)" + kNever + "}" + tail("null")},
    {"AllFreshDevicesSortedByKey",
     {"right", "left"},
     {StatusStep{"right", true, false, {}}, StatusStep{"left", true, false, {}}},
     HealthScope::All,
     R"({"ok":true,"warning_count":0,"error_count":0,"devices":{"left":)" + kFresh + R"(,"right":)" + kFresh +
         "}" + tail("null")},
    {"StatusErrorWhileConnected",
     {"left"},
     {StatusStep{"left", true, false, "imu timeout"}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":0,"devices":{"left":{"connected":true,"stale":false,)"
     R"("last_error":"imu timeout"}})" +
         tail("\"imu timeout\"")},
    {"NewestStatusErrorWinsWhateverTheSourceOrder",
     {"right", "left"},
     {StatusStep{"left", true, false, "older"}, StatusStep{"right", false, true, "newer"}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":0,"devices":{"left":{"connected":true,"stale":false,)"
     R"("last_error":"older"},"right":{"connected":false,"stale":true,"last_error":"newer"}})" +
         tail("\"newer\"")},
    {"OlderErrorEventKeepsNewerStatusError",
     {"left"},
     {EventStep{kE, "link_error", "left", {}}, StatusStep{"left", true, false, "status error"}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":1,"devices":{"left":{"connected":true,"stale":false,)"
     R"("last_error":"status error"}})" +
         tail("\"status error\"")},
    {"NewerErrorEventReplacesStatusError",
     {"left"},
     {StatusStep{"left", true, false, "status error"}, EventStep{kE, "link_error", "left", {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":1,"devices":{"left":{"connected":true,"stale":false,)"
     R"("last_error":"status error"}})" +
         tail("\"link_error\"")},
    {"OverrunWarning",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kW, "runtime_overrun", {}, {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":1,"error_count":0,"devices":{"left":)" + kFresh + "}" +
         tail("\"runtime_overrun\"", true)},
    {"OlderErrorIssueOutranksOverrun",
     {"left"},
     {EventStep{kE, "glove_lost", "left", kActive}, EventStep{kW, "runtime_overrun", {}, {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":1,"error_count":1,"devices":{"left":)" + kNever + "}" +
         tail("\"glove_lost\"", true)},
    {"OverrunNeverReplacesAnError",
     {"left"},
     {EventStep{kE, "decode_error", "left", {}}, EventStep{kW, "runtime_overrun", {}, {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":1,"error_count":1,"devices":{"left":)" + kNever + "}" +
         tail("\"decode_error\"", true)},
    {"CallbackErrorEvent",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kE, "topic_callback_error", "left", {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":1,"devices":{"left":)" + kFresh + "}" +
         tail("\"topic_callback_error\"", false, true)},
    {"DebugAndInfoCountNothingButSetTheAlarms",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{DiagnosticLevel::Debug, "runtime_overrun", {}, {}},
      EventStep{DiagnosticLevel::Info, "topic_callback_error", "left", {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":0,"devices":{"left":)" + kFresh + "}" +
         tail("\"runtime_overrun\"", true, true)},
    {"SourcelessErrorCountsForTheWholeInstance",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kE, "config_error", {}, {}}},
     HealthScope::All,
     R"({"ok":false,"warning_count":0,"error_count":1,"devices":{"left":)" + kFresh + "}" +
         tail("\"config_error\"")},
    {"SourcelessErrorIsNotTheSourcesOwn",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kE, "config_error", {}, {}},
      EventStep{kW, "runtime_overrun", {}, {}}, EventStep{kE, "glove_lost", {}, kActive}},
     HealthScope::Sources,
     R"({"ok":true,"warning_count":0,"error_count":0,"devices":{"left":)" + kFresh + "}" + tail("null")},
    {"OtherSourcesDiagnosticsCountInNeitherScope",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kE, "decode_error", "right", {}},
      EventStep{kE, "glove_lost", "right", kActive}, EventStep{kW, "runtime_overrun", "right", {}}},
     HealthScope::All,
     R"({"ok":true,"warning_count":0,"error_count":0,"devices":{"left":)" + kFresh + "}" + tail("null")},
    {"IssuesCountByTheirSummariesOnly",
     {"left"},
     {StatusStep{"left", true, false, {}}, EventStep{kW, "battery_low", "left", kActive},
      EventStep{DiagnosticLevel::Info, "charging", "left", kActive},
      EventStep{kE, "glove_lost", "left", kActive},
      EventStep{kE, "glove_lost", "left", DiagnosticCondition::Resolved}},
     HealthScope::Sources,
     R"({"ok":true,"warning_count":1,"error_count":0,"devices":{"left":)" + kFresh + "}" + tail("null")},
};

class HealthTable : public ::testing::TestWithParam<HealthCase> {};

// Replays the steps of one row into a new World, takes the snapshot in the row's scope and
// compares the whole text, so a change in key order or spacing fails too.
TEST_P(HealthTable, WritesTheExactJson) {
  const HealthCase& c = GetParam();
  World world;
  for (const Step& step : c.steps) {
    if (const auto* s = std::get_if<StatusStep>(&step)) {
      world.status(s->source, s->connected, s->stale, s->last_error);
    } else {
      // StatusStep was ruled out above, so this get succeeds as long as Step has two alternatives;
      // a third would make it throw.
      const auto& e = std::get<EventStep>(step);
      world.event(e.level, e.code, e.source, e.condition);
    }
  }
  const std::vector<SourceId> sources = sources_of(c.sources);
  const HealthSnapshot snapshot = c.scope == HealthScope::All
                                      ? collect_health_all(*world.buffer, world.hub, sources)
                                      : collect_health_scoped(*world.buffer, world.hub, sources);
  // Text already in the string shows that serialize appends and does not overwrite what the caller
  // has written.
  std::string text = "prefix:";
  ASSERT_TRUE(snapshot.serialize(text).has_value());
  EXPECT_EQ(text, "prefix:" + c.json);
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HealthSnapshotTest, EventsThatLeftTheHistoryAreNotCounted) {
  // With room for two events, the third pushes out first_error. What remains is one warning and
  // one error, hence the counts of 1 and 1 instead of 1 and 2.
  World world({{std::string(kDiagnosticsEventsTopicKey), 2}});
  world.event(kE, "first_error", "left");
  world.event(kW, "second", "left");
  world.event(kE, "third_error", "left");
  const std::vector<SourceId> sources = sources_of({"left"});
  const HealthSnapshot snapshot = collect_health_all(*world.buffer, world.hub, sources);
  EXPECT_EQ(snapshot.warning_count, 1u);
  EXPECT_EQ(snapshot.error_count, 1u);
  EXPECT_EQ(snapshot.last_error, "third_error");
}

TEST(HealthSnapshotTest, StatusSlotOfAnotherTypeOrIdentityReadsAsNoStatus) {
  World world;
  // Claims the status topic of "left" with a string payload, so no DeviceStatus can be read from
  // it.
  ASSERT_TRUE(world.buffer->slot<std::string>(Topic::source(source("left"), device_status_topic_key)));
  // Uses the status key of "right" but the system identity, so key and payload type match while
  // the owner does not.
  auto foreign = world.buffer->slot<DeviceStatus>(
      Topic::create(device_status_topic_key(source("right")), TopicIdentity::system()));
  ASSERT_TRUE(foreign.has_value());
  // If the snapshot took this slot, "right" would show as connected and "hidden" would become
  // last_error.
  DeviceStatus hidden;
  hidden.connected = true;
  hidden.last_error = "hidden";
  (*foreign)->publish(hidden);

  const std::vector<SourceId> sources = sources_of({"left", "right"});
  const HealthSnapshot snapshot = collect_health_all(*world.buffer, world.hub, sources);
  // The same values as for a source that never published: an unsuitable slot is no failure of the
  // snapshot, it just carries no status.
  const DeviceHealth none{.connected = false, .stale = true, .last_error = std::nullopt};
  EXPECT_EQ(snapshot.devices.at("left"), none);
  EXPECT_EQ(snapshot.devices.at("right"), none);
  EXPECT_EQ(snapshot.last_error, std::nullopt);
}

TEST(HealthSnapshotTest, CreatesTheMissingStatusSlotBoundToTheSource) {
  World world;
  // The World may already hold slots of its own, so the test compares the growth and not a fixed
  // number.
  const std::size_t before = world.buffer->slot_controls().size();
  const std::vector<SourceId> sources = sources_of({"left"});
  (void)collect_health_all(*world.buffer, world.hub, sources);
  EXPECT_EQ(world.buffer->slot_controls().size(), before + 1);
  // Bound to the source: a later publisher through the usual topic finds
  // that same slot, and the next snapshot sees its status.
  world.status("left", true, false);
  // is_ok needs a connected, fresh status for "left", so it holds just when the publisher and the
  // snapshot share the slot.
  EXPECT_TRUE(collect_health_all(*world.buffer, world.hub, sources).is_ok());
}

// Takes its buffer and hub from SystemWorld instead of World, because the system under test is
// built on them.
class SystemContextHealthTest : public testing::SystemWorld {};

TEST_F(SystemContextHealthTest, CountsOnlyTheGivenSourcesDiagnostics) {
  RobotSystem built = make_system(operation_admission::bind_safety_topic(buffer));
  // One error without a source and one warning from "left": the two scopes must disagree about the
  // first.
  hub.emit(DiagnosticEvent::create(kE, "config_error", "message", std::nullopt, std::nullopt, {}));
  hub.emit(DiagnosticEvent::create(kW, "battery_low", "message", std::nullopt, std::string("left"), {}));
  const std::vector<SourceId> sources = sources_of({"left"});

  // Goes through the system's own entry point, which has to apply the source scope. The error is
  // absent, and the remaining warning counts without becoming last_error.
  const HealthSnapshot scoped = SystemContext(built).health(sources);
  EXPECT_EQ(scoped.error_count, 0u);
  EXPECT_EQ(scoped.warning_count, 1u);
  EXPECT_EQ(scoped.last_error, std::nullopt);
  // The whole-instance view of the same hub does show config_error, which proves that the event
  // arrived and was filtered by scope above.
  EXPECT_EQ(collect_health_all(*buffer, hub, sources).last_error, "config_error");
}

}  // namespace
}  // namespace movra
