/*
 * Checks how a DiagnosticsHub turns emitted events into records of the diagnostics module. The
 * record tests wrap a recorder with diagnostics_trace_recorder, emit events through the hub, wait
 * until the writer is idle and read diagnostics.jsonl back; reading earlier could miss queued
 * records. The hub caches observers by source, target and an always-record flag, while the
 * sampling counters sit in the recorder's runtime under module, event and source, so several
 * cached observers can advance one counter.
 */
#include "core/observability/debug/diagnostics_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/observability/debug/probe_table.hpp"
#include "core/observability/debug/tests/test_support.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {
namespace {

using debug_test::DataHomeTest;
using debug_test::read_records;

// Sets the target after create, which is given none here. The code is repeated in the message, so
// events can be told apart by code alone.
DiagnosticEvent event(DiagnosticLevel level, std::string code, std::optional<std::string> source,
                      std::optional<std::string> target = std::nullopt) {
  DiagnosticEvent e = DiagnosticEvent::create(level, code, "message of " + code, 1.5, std::move(source), {});
  e.target = std::move(target);
  return e;
}

// Keeps file order and skips records of other events, because the diagnostics file can also hold
// records such as debug_gap.
std::vector<std::string> codes_of(const std::vector<json::Value>& records) {
  std::vector<std::string> codes;
  for (const auto& record : records) {
    if (record["event"] == "event_emitted") codes.push_back(record["fields"]["code"].get<std::string>());
  }
  return codes;
}

class DiagnosticsDebugTraceTest : public DataHomeTest {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
  // function that returns a hub.
  DiagnosticsHub make_hub(const DebugTraceRecorder& recorder) {
    auto buffer = TopicBuffer::create(kDefaultTopicHistoryCapacity);
    EXPECT_TRUE(buffer.has_value());
    return DiagnosticsHub::create(*buffer, diagnostics_trace_recorder(recorder),
                                  std::make_shared<platform::testing::RecordingConsole>());
  }
};

TEST_F(DiagnosticsDebugTraceTest, TheProbeFollowsTheTableAndTheKey) {
  // The key's source serves twice, as the record's source and as the sample source, and its third
  // member becomes always_record.
  const auto probe = diagnostic_event_probe(DiagnosticObserverKey{"glove", "robot", true});
  EXPECT_EQ(*probe.module, "diagnostics");
  EXPECT_EQ(*probe.event, "event_emitted");
  const auto entry = find_debug_probe_entry("diagnostics", "event_emitted");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(probe.lossy, entry->lossy);
  EXPECT_EQ(
      probe.context,
      (DebugContext{.sample_source = "glove", .source = "glove", .target = "robot", .always_record = true}));
}

TEST_F(DiagnosticsDebugTraceTest, WarningsAreRecordedEveryTimeAndInfoEventsAreSampledPerSource) {
  // With a rate of 2 the glove counter reaches 1 at info_1, 2 at info_2, 3 at debug_3 and 4 at
  // info_4, so info_2 and info_4 are kept. Warnings and errors bypass the counter and do not shift
  // the turn of the info events.
  const auto recorder = make_recorder(DebugConfig{{}, "summary", 2});
  auto hub = make_hub(recorder);
  ASSERT_TRUE(hub.has_recorder());
  // Info events of one source share one counter whatever their target.
  hub.emit(event(DiagnosticLevel::Info, "info_1", "glove", "left"));
  hub.emit(event(DiagnosticLevel::Warning, "warning_1", "glove", "left"));
  hub.emit(event(DiagnosticLevel::Info, "info_2", "glove", "right"));
  hub.emit(event(DiagnosticLevel::Warning, "warning_2", "glove", "left"));
  hub.emit(event(DiagnosticLevel::Debug, "debug_3", "glove", "left"));
  hub.emit(event(DiagnosticLevel::Error, "error_1", "glove", std::nullopt));
  hub.emit(event(DiagnosticLevel::Info, "info_4", "glove", "left"));
  // Another source counts apart.
  hub.emit(event(DiagnosticLevel::Info, "other_1", "receiver"));
  hub.emit(event(DiagnosticLevel::Info, "other_2", "receiver"));
  recorder.wait_idle();

  const auto records = read_records(session_dir(recorder) / "diagnostics.jsonl");
  EXPECT_EQ(codes_of(records),
            (std::vector<std::string>{"warning_1", "info_2", "warning_2", "error_1", "info_4", "other_2"}));
  // (glove, left, info), (glove, left, warning), (glove, right, info),
  // (glove, none, warning), (receiver, none, info).
  EXPECT_EQ(hub.cached_observer_count(), 5u);
  auto counters = recorder.runtime()->sample_counters.lock("test");
  EXPECT_EQ(counters->at(DebugSampleKey{"diagnostics", "event_emitted", "glove"})->load(), 4u);
  EXPECT_EQ(counters->at(DebugSampleKey{"diagnostics", "event_emitted", "receiver"})->load(), 2u);
  counters.unlock();

  // The record carries the event's source and target, and the summary
  // projection leaves the fields out.
  ASSERT_FALSE(records.empty());
  // The first record is warning_1, because info_1 was sampled out.
  EXPECT_EQ(records[0]["source"], "glove");
  EXPECT_EQ(records[0]["target"], "left");
  EXPECT_EQ(records[0]["fields"]["level"], "warning");
  EXPECT_FALSE(records[0]["fields"].contains("fields"));
  recorder.close();
}

TEST_F(DiagnosticsDebugTraceTest, FullDetailRecordsTheWholeEvent) {
  const auto recorder = make_recorder(DebugConfig{{}, "full", std::nullopt});
  auto hub = make_hub(recorder);
  auto e = event(DiagnosticLevel::Info, "with_fields", std::nullopt);
  e.fields["port"] = "ttyUSB0";
  e.condition = DiagnosticCondition::Active;
  hub.emit(std::move(e));
  recorder.wait_idle();
  const auto records = read_records(session_dir(recorder) / "diagnostics.jsonl");
  ASSERT_EQ(records.size(), 1u);
  // An absent source leaves the key out of the record instead of writing null.
  EXPECT_FALSE(records[0].contains("source"));
  // The outer fields object is the projected event, the inner one the event's own map.
  EXPECT_EQ(records[0]["fields"]["fields"]["port"], "ttyUSB0");
  EXPECT_EQ(records[0]["fields"]["condition"], "active");
  recorder.close();
}

TEST_F(DiagnosticsDebugTraceTest, WithoutAnActiveSessionTheHubRecordsNothing) {
  EXPECT_EQ(diagnostics_trace_recorder(DebugTraceRecorder()), nullptr);
  auto plain = make_hub(DebugTraceRecorder());
  EXPECT_FALSE(plain.has_recorder());

  // A recorder that gives no observer is asked again and caches nothing.
  const auto recorder = make_recorder();
  auto hub = make_hub(recorder);
  // Clearing the flag puts the runtime in the state in which it hands out no observer. The hub
  // must not remember that answer, or the second warning would be lost as well.
  recorder.runtime()->manifest_written.store(false);
  hub.emit(event(DiagnosticLevel::Warning, "unrecorded", "glove"));
  EXPECT_EQ(hub.cached_observer_count(), 0u);
  recorder.runtime()->manifest_written.store(true);
  hub.emit(event(DiagnosticLevel::Warning, "recorded", "glove"));
  EXPECT_EQ(hub.cached_observer_count(), 1u);
  recorder.wait_idle();
  EXPECT_EQ(codes_of(read_records(session_dir(recorder) / "diagnostics.jsonl")),
            (std::vector<std::string>{"recorded"}));
  recorder.close();
}

}  // namespace
}  // namespace movra
