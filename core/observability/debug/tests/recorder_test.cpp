/*
 * Drives whole recording sessions and checks the files and counters they leave behind. A submitted
 * record carries a sequence number through a bounded queue to the writer thread, which appends it
 * to the file of its module. Records dropped from a full queue are later reported as gaps. Closing
 * refuses new submissions, waits for those under way, drains the queue and writes the summary. The
 * tests therefore read record files only after wait_idle or close, and the summary only after
 * close.
 */
#include "core/observability/debug/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/observability/debug/tests/test_support.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using debug_test::DataHomeTest;
using debug_test::read_records;
using debug_test::Reading;
using debug_test::record_value;
using debug_test::sorted_entries;
using debug_test::WriterGate;

class DebugTraceRecorderTest : public DataHomeTest {};

TEST_F(DebugTraceRecorderTest, WithoutADebugSectionEverythingIsANoOp) {
  // Without a debug section the handle has no session behind it, yet each call below must still be
  // allowed and must create nothing on disk.
  const auto recorder = DebugTraceRecorder::create(std::nullopt, data_root_);
  EXPECT_FALSE(recorder.is_active());
  EXPECT_FALSE(recorder.acquire().has_value());
  recorder.release();
  recorder.wait_idle();
  recorder.close();
  EXPECT_FALSE(std::filesystem::exists(logs_dir()));

  MovraConfig config;
  // A data root alone does not switch recording on; the configuration still has no debug section.
  config.data_root = data_root_;
  EXPECT_FALSE(DebugTraceRecorder::from_config(config).is_active());
}

TEST_F(DebugTraceRecorderTest, ModulesAreTheBuiltInOnesPlusEachDistinctConfiguredOne) {
  struct Case {
    std::vector<std::string> configured;
    std::vector<std::string> expected;
  };
  // Duplicates collapse and the names come out sorted: "device" given twice appears once, among
  // the five built-in modules.
  const Case cases[] = {
      {{}, {"delivery", "diagnostics", "input", "runtime", "system"}},
      {{"device", "device", "capture"},
       {"capture", "delivery", "device", "diagnostics", "input", "runtime", "system"}},
  };
  for (const auto& c : cases) {
    const auto recorder = make_recorder(DebugConfig{c.configured, "summary", std::nullopt});
    const auto& modules = recorder.runtime()->modules;
    EXPECT_EQ(std::vector<std::string>(modules.begin(), modules.end()), c.expected);
    EXPECT_TRUE(recorder.runtime()->records_module("system"));
    // "device" is not built in, so it is recorded just in the case that configures it, which here
    // is the only case with a non-empty list.
    EXPECT_EQ(recorder.runtime()->records_module("device"), c.configured.size() > 0);
    recorder.close();
  }
}

TEST_F(DebugTraceRecorderTest, BrokenInvariantsOfTheConfigurationStop) {
  // Written as try and catch so that the message can be checked too; FAIL ends the test if nothing
  // is thrown.
  try {
    (void)make_recorder(DebugConfig{{}, "verbose", std::nullopt});
    FAIL() << "an unvalidated detail was accepted";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "DebugConfig validates detail");
  }
  // The detail is checked before anything is created, so a refused configuration leaves no folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(logs_dir()));

  MovraConfig config;
  config.debug = DebugConfig{};
  try {
    (void)DebugTraceRecorder::from_config(config);
    FAIL() << "a configuration without data root was accepted";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "normalized configuration has a frozen data root");
  }

  // Adding only the data root makes the same configuration work, so the root was all it lacked.
  config.data_root = data_root_;
  const auto recorder = DebugTraceRecorder::from_config(config);
  EXPECT_EQ(recorder.runtime()->directory.parent_path(), logs_dir());
  recorder.close();
}

TEST_F(DebugTraceRecorderTest, SequencesStartAtOneInEverySession) {
  // The second round must start at 1 again, which shows that the counter belongs to the session's
  // runtime and not to the process.
  for (int session = 0; session < 2; ++session) {
    const auto recorder = make_recorder();
    auto& runtime = *recorder.runtime();
    EXPECT_EQ(DebugTraceRecorder::next_sequence(runtime), 1u);
    EXPECT_EQ(DebugTraceRecorder::next_sequence(runtime), 2u);
    recorder.close();
  }
}

TEST_F(DebugTraceRecorderTest, SubmittedRecordsAreWrittenPerModuleByTheIdleWait) {
  const auto recorder = make_recorder();
  const auto input =
      debug_test::reading_projector("input", "pose", {std::nullopt, "glove.left", std::nullopt, false});
  const auto system = debug_test::reading_projector("system", "connection_lost");
  // Sequences are taken across modules in the order of submission: the input records get 1 and 3,
  // the system record gets 2. Each module file on its own can therefore skip numbers without a
  // loss.
  ASSERT_TRUE(record_value(recorder, input, Reading{"a", 1.0}, true));
  ASSERT_TRUE(record_value(recorder, system, Reading{"b", 2.0}));
  ASSERT_TRUE(record_value(recorder, input, Reading{"c", 3.0}, true));
  recorder.wait_idle();

  const auto& runtime = *recorder.runtime();
  // Handled has caught up with submitted, so the queue is drained, and here every record was also
  // persisted.
  EXPECT_EQ(runtime.queue.submitted_record_count.load(), 3u);
  EXPECT_EQ(runtime.queue.handled_records.load(), 3u);
  EXPECT_EQ(runtime.persisted_record_count.load(), 3u);
  // Each submission has given back its count; one left over would hold up close.
  EXPECT_EQ(runtime.in_flight.load(), 0u);
  const auto inputs = read_records(session_dir(recorder) / "input.jsonl");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0]["sequence"], 1u);
  EXPECT_EQ(inputs[0]["source"], "glove.left");
  EXPECT_EQ(inputs[0]["fields"], json::Value::parse(R"({"label":"a"})"));  // summary detail
  EXPECT_EQ(inputs[1]["sequence"], 3u);
  const auto systems = read_records(session_dir(recorder) / "system.jsonl");
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]["sequence"], 2u);
  EXPECT_EQ(systems[0]["session_id"], runtime.session_id);

  recorder.close();
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["persisted_record_count"], 3u);
  EXPECT_EQ(summary["status"], "complete");
}

TEST_F(DebugTraceRecorderTest, WaitIdleWithNothingQueuedReturnsAtOnce) {
  const auto recorder = make_recorder();
  const auto start = std::chrono::steady_clock::now();
  recorder.wait_idle();
  // A generous bound: it only has to tell an immediate return from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  recorder.close();
}

TEST_F(DebugTraceRecorderTest, AFullChannelDropsLossyRecordsAndMakesOthersWait) {
  const auto recorder = make_recorder();
  // While the gate holds the writer, nothing leaves the queue, so its fill level depends only on
  // what this test submits.
  WriterGate gate;
  gate.hold_writer(recorder);
  auto& runtime = *recorder.runtime();
  const auto input = debug_test::reading_projector("input", "pose");
  // These 64 records fill the queue exactly, without a drop.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(record_value(recorder, input, Reading{"r", double(i)}, true));
  EXPECT_EQ(runtime.queue.dropped_record_count.load(), 0u);

  // The 65th lossy record is dropped; its sequence (the gate took 1, the
  // queued ones 2..65) waits for the writer's gap accounting.
  ASSERT_TRUE(record_value(recorder, input, Reading{"dropped", 0.0}, true));
  // Submitting still returned true: a dropped lossy record is only visible in the counter and in
  // the list of lost sequences.
  EXPECT_EQ(runtime.queue.dropped_record_count.load(), 1u);
  EXPECT_FALSE(runtime.queue.dropped_sequences.empty());

  // A 65th record that may not be lost waits for room.
  std::atomic<bool> sent{false};
  std::thread lifecycle([&] {
    ASSERT_TRUE(record_value(recorder, debug_test::reading_projector("system", "connection_lost"),
                             Reading{"kept", 0.0}));
    sent = true;
  });
  // Gives the other thread time to reach the full queue, so the check below means that it is
  // blocked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load());
  // The blocked submission counts as in flight, so a close would have to wait for it.
  EXPECT_EQ(runtime.in_flight.load(), 1u);
  // Must come before the join: the thread can only finish once the writer makes room.
  gate.release();
  lifecycle.join();
  EXPECT_TRUE(sent.load());

  recorder.close();
  const auto dir = session_dir(recorder);
  EXPECT_EQ(read_records(dir / "input.jsonl").size(), 64u);
  ASSERT_EQ(read_records(dir / "system.jsonl").size(), 1u);
  // The gate took 1, the queued records 2 to 65 and the dropped one 66, which leaves 67 for the
  // record that waited.
  EXPECT_EQ(read_records(dir / "system.jsonl")[0]["sequence"], 67u);
  const auto gaps = read_records(dir / "diagnostics.jsonl");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["event"], "debug_gap");
  EXPECT_EQ(gaps[0]["fields"],
            json::Value::parse(R"({"dropped_count":1,"range":[{"end_sequence":66,"start_sequence":66}]})"));
  const auto summary = summary_of(recorder);
  EXPECT_EQ(summary["dropped_record_count"], 1u);
  EXPECT_EQ(summary["gap_ranges"], json::Value::parse(R"([{"end_sequence":66,"start_sequence":66}])"));
  // The gate's record, the 64 queued ones, the one that waited and the gap record itself, 67 in
  // all.
  EXPECT_EQ(summary["persisted_record_count"], 1u + 64u + 1u + 1u);
  // Dropped records are accounted for in the summary and do not make the session incomplete.
  EXPECT_EQ(summary["status"], "complete");
}

TEST_F(DebugTraceRecorderTest, CloseWaitsForASubmissionUnderWayAndWritesItsRecord) {
  const auto recorder = make_recorder();
  // Holding this submission stands for a caller that has been let in but has not sent its record
  // yet.
  auto submission = recorder.acquire();
  ASSERT_TRUE(submission.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    recorder.close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE(recorder.acquire().has_value());  // close has begun
  EXPECT_EQ(recorder.runtime()->in_flight.load(), 1u);

  // The submission was taken before close began, so its record is still accepted and must reach
  // the file.
  auto& runtime = submission->runtime();
  DebugTraceRecorder::submit(runtime, {DebugPayload::make(Reading{"late", 0.0}),
                                       debug_test::reading_projector("system", "reconnected"),
                                       DebugTraceRecorder::next_sequence(runtime)});
  // Gives back the in-flight count that close is waiting for. Joining the closer before this would
  // never return.
  submission.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(read_records(session_dir(recorder) / "system.jsonl").size(), 1u);
  EXPECT_EQ(summary_of(recorder)["persisted_record_count"], 1u);
}

TEST_F(DebugTraceRecorderTest, ConcurrentClosesAllReturnOnlyOnceClosed) {
  const auto recorder = make_recorder();
  std::vector<std::thread> closers;
  std::atomic<int> saw_closed{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      recorder.close();
      // Each thread looks right after its own close returns, so a call that came back while
      // another was still closing would find the flag unset.
      if (recorder.runtime()->lifecycle.lock("test")->closed) ++saw_closed;
    });
  }
  for (auto& closer : closers) closer.join();
  EXPECT_EQ(saw_closed.load(), 4);
  EXPECT_TRUE(std::filesystem::exists(session_dir(recorder) / "summary.json"));
  recorder.close();  // idempotent
  // After closing, the writer has been given up and is no longer marked as running.
  EXPECT_FALSE(recorder.runtime()->writer.lock("test")->has_value());
  EXPECT_FALSE(recorder.runtime()->queue.writer_running.load());
}

TEST_F(DebugTraceRecorderTest, AnAcquireThatLosesTheRaceLeavesNothingCounted) {
  const auto recorder = make_recorder();
  auto& runtime = *recorder.runtime();
  // As if close had cleared the flag between the two tests of acquire.
  runtime.accepting = false;
  EXPECT_FALSE(recorder.acquire().has_value());
  // The failed attempt must take back its count, or the close below would wait for a submission
  // that never ends.
  EXPECT_EQ(runtime.in_flight.load(), 0u);
  recorder.close();
  EXPECT_FALSE(recorder.acquire().has_value());
  EXPECT_EQ(runtime.in_flight.load(), 0u);
}

TEST_F(DebugTraceRecorderTest, TheLastHandleClosesTheSession) {
  std::filesystem::path dir;
  // Kept beyond all the handles so that the state after the last one is gone can still be
  // examined.
  std::shared_ptr<DebugTraceRuntime> runtime;
  {
    auto recorder = make_recorder();
    dir = session_dir(recorder);
    runtime = recorder.runtime();
    {
      const DebugTraceRecorder copy = recorder;  // NOLINT: copies share the close guard
      // Replaces the first handle with an inactive one. The copy is now the only owner, and the
      // missing summary shows that the session is still open.
      recorder = DebugTraceRecorder();
      EXPECT_FALSE(std::filesystem::exists(dir / "summary.json"));
      ASSERT_TRUE(record_value(copy, debug_test::reading_projector("system", "e"), Reading{}));
    }
    // The copy went out of scope just above, and that alone closed the session and wrote the
    // summary.
    EXPECT_TRUE(std::filesystem::exists(dir / "summary.json"));
  }
  // A runtime reference alone (an observer's) does not keep the session open.
  EXPECT_TRUE(runtime->lifecycle.lock("test")->closed);
  EXPECT_FALSE(runtime->accepting.load());
  EXPECT_EQ(read_records(dir / "system.jsonl").size(), 1u);
}

TEST_F(DebugTraceRecorderTest, SampleCountersAreSharedPerKey) {
  const auto recorder = make_recorder();
  auto& runtime = *recorder.runtime();
  // A counter is found by module, event and source together. Equal keys share one counter, while
  // an absent source and an empty source are different keys.
  const auto a = runtime.sample_counter("input", "pose", std::string("glove"));
  const auto b = runtime.sample_counter("input", "pose", std::string("glove"));
  const auto absent = runtime.sample_counter("input", "pose", std::nullopt);
  const auto empty = runtime.sample_counter("input", "pose", std::string());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, absent);
  EXPECT_NE(absent, empty);
  EXPECT_EQ(a->load(), 0u);
  recorder.close();
}

}  // namespace
}  // namespace movra
