/*
 * Tests the parts that describe a trace record, apart from the recorder that writes it. Probes and
 * session projections must own copies of their texts and keep the functions they are given. The
 * core projections turn runtime facts into JSON, which is compared as compact text with sorted
 * keys, so a renamed, added or missing member shows up. The last test holds the probe table to
 * rules on modules, lossy flags and lookups.
 */
#include "core/observability/debug/probe.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/json/writer.hpp"
#include "core/observability/debug/core_projections.hpp"
#include "core/observability/debug/probe_table.hpp"
#include "core/observability/debug/tests/test_support.hpp"

namespace movra {
namespace {

using debug_test::Reading;

// Returns a null value when the projection failed, so the caller's comparison fails too instead of
// reading a result that is not there.
json::Value projected(const DebugProjectionResult& result) {
  EXPECT_TRUE(result.has_value());
  return result ? *result : json::Value();
}

// The strings are changed after create, so a probe that only referred to them would now read
// changed.
TEST(DebugProbe, CreateCopiesTheTextsAndLeavesNoSessionProjection) {
  std::string module = "input";
  std::string event = "pose";
  // Sharing the function first lets one object serve both detail levels, which the pointer
  // comparison below checks.
  const auto both = share_debug_projection<Reading>(debug_test::reading_summary);
  const DebugContext context{"glove.left", "glove.left", std::nullopt, false};
  auto probe = DebugProbe<Reading>::create(module, event, true, context, both, both);
  module = "changed";
  event = "changed";
  EXPECT_EQ(*probe.module, "input");
  EXPECT_EQ(*probe.event, "pose");
  EXPECT_TRUE(probe.lossy);
  EXPECT_EQ(probe.context, context);
  EXPECT_EQ(probe.full_projection, probe.summary_projection);  // one function, two references
  EXPECT_FALSE(probe.session_projection.has_value());
}

// The source starts absent and has to stay so: the sample source picks a counter, while the source
// would end up in the record.
TEST(DebugProbe, WithSourceReplacesOnlyTheSampleSource) {
  const DebugContext context{"old", std::nullopt, "target", true};
  const DebugContext changed = DebugProbe<Reading>::with_source(context, "glove.right");
  EXPECT_EQ(changed.sample_source, "glove.right");
  EXPECT_EQ(changed.source, std::nullopt);  // records of such probes carry no "source"
  EXPECT_EQ(changed.target, "target");
  EXPECT_TRUE(changed.always_record);
}

TEST(DebugProbe, NewSessionProjectionCopiesTextsAndKeepsTheFunctions) {
  // The lambdas are recognisable by their results: label x gives the key k:x, and the value 3.0
  // gives the order 3.
  const auto projection = DebugProbe<Reading>::new_session_projection(
      "devices", "connection_count", [](const Reading& r) { return "k:" + r.label; },
      [](const Reading& r) { return static_cast<std::uint64_t>(r.value); }, debug_test::reading_full);
  EXPECT_EQ(*projection.section, "devices");
  EXPECT_EQ(*projection.count_field, "connection_count");
  const Reading reading{"x", 3.0};
  EXPECT_EQ((*projection.key_function)(reading), "k:x");
  EXPECT_EQ((*projection.order_function)(reading), 3u);
  EXPECT_EQ(json::to_compact(projected((*projection.value_projection)(reading))),
            R"({"label":"x","value":3.0})");
}

TEST(CoreProjections, InstanceRecords) {
  EXPECT_EQ(
      json::to_compact(projected(project_sdk_initialized({"1.2.3", 4}))),
      R"({"abi_version":4,"code":"sdk_initialized","level":"info","message":"SDK initialized","sdk_version":"1.2.3"})");
  // The input has devices before debug and the expected text has them the other way round, because
  // objects are written with sorted keys.
  const json::Value user = json::Value::parse(R"({"devices":[],"debug":{"detail":"full"}})");
  const json::Value resolved = json::Value::parse(R"({"targets":[1.5]})");
  EXPECT_EQ(
      json::to_compact(projected(project_config_resolved({user, resolved}))),
      R"({"resolved_config":{"targets":[1.5]},"user_config":{"debug":{"detail":"full"},"devices":[]}})");
}

TEST(CoreProjections, DiagnosticEventFullAndSummary) {
  auto event = DiagnosticEvent::create(DiagnosticLevel::Warning, "port_busy", "port is busy", 2.0,
                                       "glove.left", json::Object{{"port", "/dev/ttyUSB0"}});
  event.condition = DiagnosticCondition::Active;
  const json::Value full = projected(project_diagnostic_event_full(event));
  // The full projection is tied to the event's own serialization, so a new member of the event has
  // to appear in both.
  EXPECT_EQ(full, event.serialize());
  // The summary drops the event's fields and condition. It has no target key either, because this
  // event has no target.
  EXPECT_EQ(
      json::to_compact(projected(project_diagnostic_event_summary(event))),
      R"({"code":"port_busy","level":"warning","message":"port is busy","source":"glove.left","source_time":2.0})");

  // An event with a target keeps it; an absent source is kept as null.
  auto targeted = DiagnosticEvent::with_fields(DiagnosticLevel::Info, "c", "m", std::nullopt, "hand", {});
  // Absent source and source time are written as null, whereas an absent target is left out, so a
  // reader can rely on the first two keys being there.
  EXPECT_EQ(json::to_compact(projected(project_diagnostic_event_summary(targeted))),
            R"({"code":"c","level":"info","message":"m","source":null,"source_time":null,"target":"hand"})");
}

TEST(CoreProjections, SystemRuntimeRecordsWriteOptionalMembersOnlyWhenPresent) {
  struct Case {
    DebugProjectionResult result;
    const char* expected;
  };
  // Absent members are left out, not written as null. The second transition sets each member and
  // shows that a present false is still written, so presence is what decides and not the truth of
  // the value.
  const Case cases[] = {
      {project_config_resolution_step({"config_validation", std::nullopt}),
       R"({"stage":"config_validation"})"},
      {project_config_resolution_step({"system_build", "SDK system build failed"}),
       R"({"error":"SDK system build failed","stage":"system_build"})"},
      {project_connection_transition(
           {std::nullopt, "glove.left", std::nullopt, "lost", std::nullopt, std::nullopt, std::nullopt}),
       R"({"source":"glove.left","stage":"lost"})"},
      {project_connection_transition({3, "glove.left", "timeout", "reconnect", "io", true, false}),
       R"({"attempt":3,"error":"timeout","error_class":"io","resume_receiving":true,"resumed_receiving":false,"source":"glove.left","stage":"reconnect"})"},
      {runtime_overrun_debug_fields({"glove", 0.25, 0.01}),
       R"({"elapsed":0.25,"period":0.01,"task":"glove"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(projected(c.result)), c.expected);
}

TEST(DebugProbeTable, EveryProbeBelongsToAKnownModuleAndDataPathProbesAreLossy) {
  // The set joins the built-in and the configurable names. A name in both lists would be stored
  // once and bring the size below 11.
  std::set<std::string_view> modules(BUILTIN_DEBUG_MODULES.begin(), BUILTIN_DEBUG_MODULES.end());
  modules.insert(kConfigurableDebugModules.begin(), kConfigurableDebugModules.end());
  EXPECT_EQ(modules.size(), 11u);
  for (const auto& entry : debug_probe_table()) {
    EXPECT_TRUE(modules.contains(entry.module)) << entry.module;
    // Observers sit on data paths and never wait for the writer.
    if (entry.kind != DebugProbeKind::DirectSample) {
      // Only direct samples may be non-lossy; a probe of another kind that waited would hold up
      // the data path it watches.
      EXPECT_TRUE(entry.lossy) << entry.module << "/" << entry.event;
    }
  }
  // The size is pinned, so adding or removing a probe means changing this number too.
  EXPECT_EQ(debug_probe_table().size(), 37u);
  EXPECT_TRUE(is_builtin_debug_module("delivery"));
  EXPECT_FALSE(is_builtin_debug_module("device"));

  const auto job_failed = find_debug_probe_entry("calibration", "job_failed");
  ASSERT_TRUE(job_failed.has_value());
  EXPECT_TRUE(job_failed->lossy);  // the one direct sample that never waits
  const auto connected = find_debug_probe_entry("system", "glove_peer_connected");
  ASSERT_TRUE(connected.has_value());
  EXPECT_FALSE(connected->lossy);
  // A lookup needs module and event to match together; the event exists under system but not under
  // input.
  EXPECT_FALSE(find_debug_probe_entry("input", "glove_peer_connected").has_value());
  const auto rejected =
      std::count_if(debug_probe_table().begin(), debug_probe_table().end(),
                    [](const auto& s) { return s.module == "transport" && s.event == "frame_rejected"; });
  // Two rows share this module and event, so the pair is not a unique key of the table.
  EXPECT_EQ(rejected, 2);
}

}  // namespace
}  // namespace movra
