/*
 * Runs a real recorder and its background writer against a temporary data home, then checks the
 * record file of each module, summary.json and the console. Tests queue values with record_value,
 * use wait_idle to let the writer catch up, and close the recorder before they read the summary. A
 * WriterGate stops the writer in the middle of a pass where a test has to decide what falls into
 * the same pass. Other tests break a path, a write, a lock or the whole directory and check what
 * is lost and that the session ends partial.
 */
#include "core/observability/debug/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/json/writer.hpp"
#include "core/observability/debug/tests/test_support.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using debug_test::Connection;
using debug_test::DataHomeTest;
using debug_test::read_records;
using debug_test::Reading;
using debug_test::record_value;
using debug_test::sorted_entries;
using debug_test::WriterGate;

class DebugTraceWriterTest : public DataHomeTest {};

TEST_F(DebugTraceWriterTest, TheGapLineFollowsThePassesOtherLinesOfItsModule) {
  const auto recorder = make_recorder();
  // The gate record goes to diagnostics, the module that also receives the gap lines, so their
  // order can be read from one file.
  WriterGate gate("diagnostics");
  gate.hold_writer(recorder);
  auto& queue = recorder.runtime()->queue;
  // Numbers 9 and 11 dropped during this pass, 10 during a later one.
  for (const std::uint64_t sequence : {11u, 9u}) {
    // Drops are staged by hand, so the number and the count have to be raised together. 11 goes in
    // before 9, yet the gap line lists 9 first; with 10 still absent they form two ranges, not
    // one.
    queue.dropped_sequences.push(sequence);
    queue.dropped_record_count += 1;
  }
  gate.release();
  recorder.wait_idle();
  queue.dropped_sequences.push(10);
  queue.dropped_record_count += 1;
  recorder.wait_idle();
  EXPECT_EQ(queue.handled_drops.load(), 3u);
  recorder.close();

  const auto lines = read_records(session_dir(recorder) / "diagnostics.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "gate");
  EXPECT_EQ(lines[1]["event"], "debug_gap");
  EXPECT_EQ(
      json::to_compact(lines[1]["fields"]),
      R"({"dropped_count":2,"range":[{"end_sequence":9,"start_sequence":9},{"end_sequence":11,"start_sequence":11}]})");
  EXPECT_EQ(lines[1]["sequence"], 2u);  // a fresh number, newer than the gate's
  // 10 was dropped after the first gap line had been written, so it gets a line of its own instead
  // of changing the earlier one.
  EXPECT_EQ(json::to_compact(lines[2]["fields"]),
            R"({"dropped_count":1,"range":[{"end_sequence":10,"start_sequence":10}]})");
  EXPECT_EQ(lines[2]["sequence"], 3u);
  // The summary merges ranges over the whole session: 9, 10 and 11 arrived in two passes but are
  // adjacent, so they join into a single range.
  EXPECT_EQ(summary_of(recorder)["gap_ranges"],
            json::Value::parse(R"([{"end_sequence":11,"start_sequence":9}])"));
  EXPECT_EQ(summary_of(recorder)["dropped_record_count"], 3u);
}

TEST_F(DebugTraceWriterTest, AFileThatCannotBeOpenedLosesItAndTheLaterModulesOfThePass) {
  const auto recorder = make_recorder();
  const auto dir = session_dir(recorder);
  // A directory in the file's place makes the open fail even for a user whom file permissions
  // would not stop.
  std::filesystem::create_directory(dir / "input.jsonl");  // opening it for append fails
  WriterGate gate("diagnostics");
  gate.hold_writer(recorder);
  // All in the next pass: queued behind the gate, then a nudge ends its window.
  for (const char* module : {"system", "input", "delivery", "runtime", "diagnostics"}) {
    ASSERT_TRUE(record_value(recorder, debug_test::reading_projector(module, "e"), Reading{module, 0.0}));
  }
  (void)recorder.runtime()->queue.nudge.try_send(DebugNudge{});
  gate.release();
  recorder.wait_idle();
  // Handled means the writer is done with a record, not that it was saved: the gate's and the five
  // others make 6, of which only 3 reach a file, one in delivery and two in diagnostics.
  EXPECT_EQ(recorder.runtime()->queue.handled_records.load(), 6u);
  recorder.close();

  // Queue order does not decide what survives. delivery and diagnostics sort before input and are
  // written; runtime and system sort after it and are lost, although system was queued first. The
  // input.jsonl listed here is the directory made above.
  EXPECT_EQ(sorted_entries(dir), (std::vector<std::string>{"delivery.jsonl", "diagnostics.jsonl",
                                                           "input.jsonl", "manifest.json", "summary.json"}));
  EXPECT_EQ(read_records(dir / "delivery.jsonl").size(), 1u);
  EXPECT_EQ(read_records(dir / "diagnostics.jsonl").size(), 2u);  // the gate's and this pass's
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["persisted_record_count"], 3u);
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["partial"], true);
  EXPECT_TRUE(
      summary["last_error"].get<std::string>().starts_with("flushing: open record file: Is a directory"))
      << summary["last_error"];
  EXPECT_EQ(console_->writes().size(), 1u);
}

TEST_F(DebugTraceWriterTest, ProjectionFailuresSkipTheRecordAndMarkTheSessionPartial) {
  const auto recorder = make_recorder(DebugConfig{{}, "full", std::nullopt});
  const auto input = debug_test::reading_projector("input", "pose");
  ASSERT_TRUE(record_value(recorder, input, Reading{"before", 1.0}));
  // The payload's type is erased when it is queued, so a string is accepted for a Reading
  // projector and the mismatch only shows when the writer projects it.
  ASSERT_TRUE(record_value(recorder, input, std::string("wrong payload type")));
  ASSERT_TRUE(record_value(recorder, input, Reading{"after", 3.0}));
  recorder.wait_idle();
  EXPECT_EQ(recorder.runtime()->queue.handled_records.load(), 3u);
  recorder.close();

  const auto lines = read_records(session_dir(recorder) / "input.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::to_compact(lines[0]["fields"]), R"({"label":"before","value":1.0})");  // full detail
  EXPECT_EQ(lines[1]["sequence"], 3u);  // the hole at 2 is not a gap
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["last_error"], "projection: typed Debug payload does not match its projector");
  // Number 2 was used up by the record that could not be projected. Gap ranges hold dropped
  // numbers only, so this loss shows in the status and last_error instead.
  EXPECT_EQ(summary["gap_ranges"], json::Value::array());
  ASSERT_EQ(console_->writes().size(), 1u);
  EXPECT_EQ(
      console_->writes()[0],
      "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed context=projection "
      "error=typed Debug payload does not match its projector\n");
}

TEST_F(DebugTraceWriterTest, SessionItemsKeepTheLatestGenerationPerKeyInKeyOrder) {
  const auto recorder = make_recorder();
  const auto connections = debug_test::connection_projector();
  // Items are keyed by kind and source together. glove.left brings generations 1, 2, 3 and then a
  // late 2, which must neither put its port back nor be counted, leaving p3 and a count of 3. The
  // count is not the generation itself: glove.right arrives once with generation 5 and counts 1.
  const Connection events[] = {
      {"receiver_connected", "receiver:R1", 1, "p0"}, {"device_connected", "glove.left", 1, "p1"},
      {"device_connected", "glove.left", 2, "p2"},    {"glove_peer_connected", "glove.right", 5, "p5"},
      {"device_connected", "glove.left", 3, "p3"},    {"device_connected", "glove.left", 2, "late"},
  };
  for (const auto& event : events) ASSERT_TRUE(record_value(recorder, connections, event));
  recorder.wait_idle();
  recorder.close();

  // Superseded and late events still get their record lines; the generation rule only shapes the
  // summary.
  EXPECT_EQ(read_records(session_dir(recorder) / "system.jsonl").size(), 6u);
  EXPECT_EQ(json::to_compact(summary_of(recorder)["devices"]),
            R"([{"connection_count":3,"port":"p3","source":"glove.left"},)"
            R"({"connection_count":1,"port":"p5","source":"glove.right"},)"
            R"({"connection_count":1,"port":"p0","source":"receiver:R1"}])");
}

TEST_F(DebugTraceWriterTest, DrainsEverythingQueuedBeforeItEnds) {
  const auto recorder = make_recorder();
  const auto input = debug_test::reading_projector("input", "pose");
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      // Without the lossy flag this is the blocking submit, so a full channel slows a producer
      // down instead of dropping, and the total must be exactly 4 x 250 = 1000.
      for (int i = 0; i < 250; ++i) (void)record_value(recorder, input, Reading{"r", double(i)});
    });
  }
  for (auto& producer : producers) producer.join();
  // No wait_idle comes first: close alone has to see the remaining queue written before the
  // summary is final. The producers are joined by now, so no submit competes with it.
  recorder.close();
  const auto& runtime = *recorder.runtime();
  EXPECT_EQ(runtime.queue.submitted_record_count.load(), 1000u);
  EXPECT_EQ(runtime.queue.handled_records.load(), 1000u);
  EXPECT_EQ(read_records(session_dir(recorder) / "input.jsonl").size(), 1000u);
  EXPECT_EQ(summary_of(recorder)["persisted_record_count"], 1000u);
}

TEST_F(DebugTraceWriterTest, SpawnStartsNothingOnceClosed) {
  const auto recorder = make_recorder();
  recorder.close();
  // Called directly on the closed runtime, so spawn itself has to notice that the session is over
  // and leave neither a writer handle nor the running flag set.
  DebugTraceWriter::spawn(recorder.runtime());
  EXPECT_FALSE(recorder.runtime()->writer.lock("test")->has_value());
  EXPECT_FALSE(recorder.runtime()->queue.writer_running.load());
}

// Timing: these wait on the writer's one-second window.
class DebugTraceWriterTiming : public DataHomeTest {};

TEST_F(DebugTraceWriterTiming, ALoneRecordIsWrittenAboutASecondLater) {
  const auto recorder = make_recorder();
  const auto file = session_dir(recorder) / "system.jsonl";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(record_value(recorder, debug_test::reading_projector("system", "e"), Reading{}));
  // Polls for the file because wait_idle would cut the window short. The 5 s limit ends the loop
  // if the file never appears, and the check after it then fails.
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 3s);
  recorder.close();
}

TEST_F(DebugTraceWriterTiming, ANudgeEndsTheBatchWindowAtOnce) {
  const auto recorder = make_recorder();
  ASSERT_TRUE(record_value(recorder, debug_test::reading_projector("system", "e"), Reading{}));
  const auto start = std::chrono::steady_clock::now();
  // The record alone would wait about a second; wait_idle must end that window early, hence the
  // limit of half a second.
  recorder.wait_idle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(read_records(session_dir(recorder) / "system.jsonl").size(), 1u);
  recorder.close();
}

TEST_F(DebugTraceWriterTiming, AnIdleWriterCreatesNoFile) {
  const auto recorder = make_recorder();
  // Longer than one full window, so a pass with nothing to write has had its chance to leave a
  // file. Only the manifest exists before close.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(sorted_entries(session_dir(recorder)), std::vector<std::string>{"manifest.json"});
  recorder.close();
}

// Runs `work` on a thread of its own and says whether it ended within a
// generous deadline. A hung `work` is left behind (with what it uses leaked
// by the caller), so the failure is reported instead of hanging the run.
bool finishes(std::function<void()> work) {
  // Shared with the runner, so a thread left behind after the deadline still has a valid promise
  // to set once this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread runner([done, work = std::move(work)] {
    // Must not throw: an exception leaving a thread's function ends the whole process.
    work();
    done->set_value();
  });
  if (ended.wait_for(10s) != std::future_status::ready) {
    // Destroying a joinable std::thread terminates the process, and joining would wait as long as
    // the hang itself, so detaching is the only way to return here.
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

TEST_F(DebugTraceWriterTest, AWriterStoppedByAPoisonedLockNeitherHangsIdleWaitsSubmitsNorClose) {
  auto recorder = std::make_unique<DebugTraceRecorder>(make_recorder());
  auto& queue = recorder->runtime()->queue;
  try {
    // The exception leaves while this guard is alive, and that is what poisons the lock.
    auto held = queue.gap_ranges.lock(kDebugTraceGapRangeLockPoisoned);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(queue.gap_ranges.is_poisoned());
  // The next pass takes the gap-range lock for this number and stops.
  queue.dropped_sequences.push(DebugTraceRecorder::next_sequence(*recorder->runtime()));
  queue.dropped_record_count += 1;

  const auto input = debug_test::reading_projector("input", "pose");
  const bool ended = finishes([&recorder, input] {
    recorder->wait_idle();
    // More than the channel holds: blocking submits must not wait for a writer that is gone.
    for (int i = 0; i < 70; ++i) (void)record_value(*recorder, input, Reading{"late", 0.0});
    recorder->close();
  });
  if (!ended) {
    (void)recorder.release();  // still in use by the hung thread
    FAIL() << "the SDK waited for a dead writer";
  }
  EXPECT_TRUE(queue.writer_ended.load());
  // The number pushed by hand plus the 70 late records: what is submitted to a stopped writer
  // counts as dropped.
  EXPECT_EQ(queue.dropped_record_count.load(), 71u);
  // An early stop of the writer must not cost the session its summary, which gives the reason for
  // the stop as last_error.
  const auto summary = summary_of(*recorder);
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["partial"], true);
  EXPECT_EQ(summary["last_error"], "writer: debug trace writer stopped: debug trace gap-range lock poisoned");
  EXPECT_FALSE(std::filesystem::exists(session_dir(*recorder) / "input.jsonl"));
}

TEST_F(DebugTraceWriterTest, AWriteThatFailsPartWayLeavesOnlyWholeLines) {
  const auto recorder = make_recorder();
  const auto input = debug_test::reading_projector("input", "pose");
  {
    // The first record write stops inside its first line, as a full disk would.
    platform::testing::ScopedAppendWriteFault fault(20, static_cast<int>(std::errc::no_space_on_device));
    ASSERT_TRUE(record_value(recorder, input, Reading{"lost", 1.0}));
    // Waiting inside the block makes the writer meet the fault before the scope lifts it;
    // otherwise the record could be written afterwards and succeed.
    recorder.wait_idle();
  }
  ASSERT_TRUE(record_value(recorder, input, Reading{"after", 2.0}));
  ASSERT_TRUE(record_value(recorder, input, Reading{"later", 3.0}));
  recorder.wait_idle();
  recorder.close();

  // read_records expects each line to parse and end in a newline, so a fragment left by the failed
  // write, with "after" appended to it, would fail here.
  const auto lines = read_records(session_dir(recorder) / "input.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["fields"]["label"], "after");
  EXPECT_EQ(lines[1]["fields"]["label"], "later");
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["status"], "partial");
  // The failed record is not tried again: only "after" and "later" count as persisted.
  EXPECT_EQ(summary["persisted_record_count"], 2u);
  EXPECT_EQ(summary["last_error"], "flushing: write record file: No space left on device (os error 28)");
}

TEST_F(DebugTraceWriterTest, ARemovedSessionDirectoryIsReportedOnceAndEndsPartial) {
  const auto recorder = make_recorder();
  const auto dir = session_dir(recorder);
  const auto input = debug_test::reading_projector("input", "pose");
  const auto system = debug_test::reading_projector("system", "state");
  ASSERT_TRUE(record_value(recorder, input, Reading{"kept", 1.0}));
  recorder.wait_idle();
  ASSERT_TRUE(std::filesystem::exists(dir / "input.jsonl"));

  std::filesystem::remove_all(dir);
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(record_value(recorder, input, Reading{"gone", 2.0}));
    // input had a file before the removal and system had none, so each pass covers both a file
    // that vanished and one never created.
    ASSERT_TRUE(record_value(recorder, system, Reading{"gone", 3.0}));
    recorder.wait_idle();
  }
  recorder.close();

  // Nothing was written into a folder made anew behind the session's back;
  // only the summary that reports the loss.
  EXPECT_EQ(sorted_entries(dir), (std::vector<std::string>{"summary.json"}));
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["partial"], true);
  // Counts what was written, not what still exists: "kept" reached its file before the directory
  // was removed.
  EXPECT_EQ(summary["persisted_record_count"], 1u);
  EXPECT_EQ(summary["last_error"],
            "flushing: session directory gone: No such file or directory (os error 2)");
  // Three passes with two records each ran into the same loss, yet the console may show it only
  // once.
  ASSERT_EQ(console_->writes().size(), 1u);
  EXPECT_NE(console_->writes()[0].find("context=flushing error=session directory gone"), std::string::npos);
}

}  // namespace
}  // namespace movra
