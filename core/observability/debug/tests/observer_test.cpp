/*
 * Exercises the way from a published or directly emitted value to a line in a module's record
 * file. A probe names module, event, context and projections; attach_debug_observer ties it to a
 * topic slot, and emit_debug_sample sends one value without a slot. Both ways use the recorder's
 * sample counters, sequence numbers and queue, which a writer empties into one file per module.
 * Tests therefore call wait_idle or close before they read a file. The cases cover attaching,
 * equality of observers, sampling, closing and a full queue.
 */
#include "core/observability/debug/observer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/observability/debug/slot_observer.hpp"
#include "core/observability/debug/tests/test_support.hpp"
#include "core/topic/topic.hpp"
#include "core/topic/topic_clock.hpp"

namespace movra {
namespace {

using debug_test::DataHomeTest;
using debug_test::read_records;
using debug_test::Reading;
using debug_test::reading_full;
using debug_test::reading_summary;
using debug_test::write_file;

using ReadingSample = TopicSample<Reading>;

// Copies the topic key and topic sequence beside the label, so a test can tell the slot's own
// numbering from the recorder's sequence.
DebugProjectionResult sample_fields(const ReadingSample& sample) {
  json::Value out = json::Value::object();
  out["topic"] = *sample.key;
  out["topic_sequence"] = sample.topic_sequence;
  out["label"] = sample.value->label;
  return out;
}

// Probes built here are lossy and use one function for both detail levels, so the configured
// detail does not change their fields.
DebugProbe<ReadingSample> sample_probe(std::string_view module, std::string_view event,
                                       DebugContext context = {}) {
  return DebugProbe<ReadingSample>::create(module, event, true, std::move(context),
                                           DebugProjection<ReadingSample>(sample_fields),
                                           DebugProjection<ReadingSample>(sample_fields));
}

// Not lossy unless asked, so a test that counts records does not depend on how fast the writer
// empties the queue.
DebugProbe<Reading> reading_probe(std::string_view module, std::string_view event, DebugContext context = {},
                                  bool lossy = false) {
  return DebugProbe<Reading>::create(module, event, lossy, std::move(context),
                                     DebugProjection<Reading>(reading_full),
                                     DebugProjection<Reading>(reading_summary));
}

std::shared_ptr<TopicSlot<Reading>> make_slot(std::string key = "device/left/telemetry") {
  return TopicSlot<Reading>::create(Topic::create(key, TopicIdentity::system()), 8,
                                    std::make_shared<TopicClock>());
}

// Expects a label in the fields of each record, so it suits files that hold only projected
// readings.
std::vector<std::string> labels_of(const std::vector<json::Value>& records) {
  std::vector<std::string> labels;
  for (const auto& record : records) labels.push_back(record["fields"]["label"].get<std::string>());
  return labels;
}

// A missing key gives the largest 64-bit value, not 0, so a test that expects 0 also proves that
// the key was entered.
std::uint64_t counter_value(const DebugTraceRecorder& recorder, const DebugSampleKey& key) {
  auto counters = recorder.runtime()->sample_counters.lock("test");
  const auto found = counters->find(key);
  return found == counters->end() ? ~std::uint64_t{0} : found->second->load();
}

bool has_counter(const DebugTraceRecorder& recorder, const DebugSampleKey& key) {
  return recorder.runtime()->sample_counters.lock("test")->contains(key);
}

class DebugSlotObserverTest : public DataHomeTest {};

TEST_F(DebugSlotObserverTest, PublishedSamplesBecomeRecordsOfTheModuleFile) {
  const auto recorder = make_recorder();
  auto slot = make_slot();
  // The sample source differs from the source on purpose: it only selects the counter, and the
  // search for left-glove below needs a text that appears nowhere else.
  DebugContext context{
      .sample_source = "left-glove", .source = "left", .target = "robot", .always_record = false};
  ASSERT_TRUE(attach_debug_observer(slot, recorder, sample_probe("input", "pose", context)).has_value());
  EXPECT_TRUE(slot->has_debug_observer());

  slot->publish(Reading{"a", 1.0}, 0.5);
  slot->publish(Reading{"b", 2.0});
  recorder.wait_idle();

  const auto records = read_records(session_dir(recorder) / "input.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(labels_of(records), (std::vector<std::string>{"a", "b"}));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["module"], "input");
    EXPECT_EQ(records[i]["event"], "pose");
    EXPECT_EQ(records[i]["source"], "left");
    EXPECT_EQ(records[i]["target"], "robot");
    EXPECT_EQ(records[i]["fields"]["topic"], "device/left/telemetry");
    // Topic sequences start at 1, so index 0 holds sequence 1.
    EXPECT_EQ(records[i]["fields"]["topic_sequence"], i + 1);
  }
  // Publication order is sequence order; the sample source reaches no record.
  EXPECT_LT(records[0]["sequence"].get<std::uint64_t>(), records[1]["sequence"].get<std::uint64_t>());
  // Searches the raw text of the file, so the sample source would be found under whatever key it
  // had been written.
  EXPECT_EQ(debug_test::read_file(session_dir(recorder) / "input.jsonl").find("left-glove"),
            std::string::npos);
  recorder.close();
}

TEST_F(DebugSlotObserverTest, NoObserverMeansASuccessfulAttachThatLeavesTheSlotAlone) {
  auto slot = make_slot();
  // No debug section.
  EXPECT_TRUE(attach_debug_observer(slot, DebugTraceRecorder::create(std::nullopt, data_root_),
                                    sample_probe("input", "pose"))
                  .has_value());
  EXPECT_FALSE(slot->has_debug_observer());

  // A module the configuration does not name, and module texts are exact.
  const auto recorder = make_recorder();
  // Input differs from the configured module only in case, and the empty text must not match
  // anything either.
  for (const std::string_view module : {"device", "Input", ""}) {
    EXPECT_FALSE(recorder.observer(sample_probe(module, "status")).has_value()) << module;
    // Asking the recorder directly shows that there is no observer, while attaching reports
    // success, so callers need not treat switched-off tracing as an error.
    EXPECT_TRUE(attach_debug_observer(slot, recorder, sample_probe(module, "status")).has_value());
  }
  EXPECT_FALSE(slot->has_debug_observer());
  // The refusal comes before a counter is entered, so unused modules leave no trace in the counter
  // map.
  EXPECT_FALSE(has_counter(recorder, DebugSampleKey{"device", "status", std::nullopt}));
  slot->publish(Reading{"x", 0.0});
  recorder.wait_idle();
  EXPECT_FALSE(std::filesystem::exists(session_dir(recorder) / "device.jsonl"));
  recorder.close();
}

TEST_F(DebugSlotObserverTest, NoObserverWhenTheManifestWasNotWritten) {
  // A plain file at the path of the logs folder keeps the session folder from being made. It has
  // to be there before the recorder is created, because that is when the manifest would be
  // written.
  write_file(logs_dir(), "not a folder");
  const auto recorder = make_recorder();
  ASSERT_FALSE(recorder.runtime()->manifest_written.load());
  auto slot = make_slot();
  EXPECT_TRUE(attach_debug_observer(slot, recorder, sample_probe("input", "pose")).has_value());
  EXPECT_FALSE(slot->has_debug_observer());
  emit_debug_sample(recorder, reading_probe("system", "probe"), Reading{"x", 0.0});
  // Neither the attach nor the direct sample may enter a key, so the map as a whole must be empty.
  EXPECT_TRUE(recorder.runtime()->sample_counters.lock("test")->empty());
  recorder.close();
}

TEST_F(DebugSlotObserverTest, AnEqualAttachSucceedsAndADifferentOneIsRefused) {
  // The output module has to be named here, unlike input, which records with an empty module list.
  const auto recorder = make_recorder(DebugConfig{{"output"}, "summary", std::nullopt});
  auto slot = make_slot("output/left/to/robot/command.pose");
  const DebugContext context{
      .sample_source = "left", .source = "left", .target = "robot", .always_record = false};
  ASSERT_TRUE(
      attach_debug_observer(slot, recorder, sample_probe("output", "pose_command", context)).has_value());
  // Repeating the attach with equal texts and the same recorder succeeds without adding a second
  // observer; the single record at the end confirms it.
  EXPECT_TRUE(
      attach_debug_observer(slot, recorder, sample_probe("output", "pose_command", context)).has_value());

  // Copies the base context and applies one change, so each refused case differs from the
  // installed observer in a single respect.
  auto with = [&](auto change) {
    DebugContext c = context;
    change(c);
    return c;
  };
  // Has the same configuration as the first recorder, so only the identity of its runtime can make
  // the attach fail.
  const auto other_recorder = make_recorder(DebugConfig{{"output"}, "summary", std::nullopt});
  struct Case {
    const char* what;
    DebugTraceRecorder recorder;
    DebugProbe<ReadingSample> probe;
  };
  std::vector<Case> refused;
  refused.push_back({"source", recorder,
                     sample_probe("output", "pose_command", with([](auto& c) { c.source = "right"; }))});
  refused.push_back({"absent target", recorder,
                     sample_probe("output", "pose_command", with([](auto& c) { c.target.reset(); }))});
  refused.push_back({"always_record", recorder,
                     sample_probe("output", "pose_command", with([](auto& c) { c.always_record = true; }))});
  // An empty sample source forms another sample key and so gets another counter, although the
  // record texts stay the same.
  refused.push_back({"sample source (another counter)", recorder,
                     sample_probe("output", "pose_command", with([](auto& c) { c.sample_source = ""; }))});
  refused.push_back({"event", recorder, sample_probe("output", "joint_command", context)});
  refused.push_back({"another recorder", other_recorder, sample_probe("output", "pose_command", context)});
  auto not_lossy = sample_probe("output", "pose_command", context);
  // The flag is changed after creation because sample_probe has no parameter for it.
  not_lossy.lossy = false;
  refused.push_back({"lossy flag", recorder, std::move(not_lossy)});
  for (auto& c : refused) {
    // The probe is moved out of the case, which is why the loop takes its elements by non-const
    // reference.
    const auto result = attach_debug_observer(slot, c.recorder, std::move(c.probe));
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(
        result.error().message(),
        "runtime operation rejected: topic output/left/to/robot/command.pose already has a Debug observer")
        << c.what;
  }

  // The first observer stays: one record per publication, with its texts.
  slot->publish(Reading{"p", 0.0});
  recorder.wait_idle();
  const auto records = read_records(session_dir(recorder) / "output.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["source"], "left");
  EXPECT_EQ(records[0]["target"], "robot");
  other_recorder.wait_idle();
  // The refused attach must not have left the other recorder listening, so its session has no
  // output file.
  EXPECT_FALSE(std::filesystem::exists(session_dir(other_recorder) / "output.jsonl"));
  recorder.close();
  other_recorder.close();
}

TEST_F(DebugSlotObserverTest, AnObserverInstalledByOtherMeansIsNeverEqual) {
  class Foreign final : public SlotDebugObserver<Reading> {
   public:
    void observe(SharedTopicSample<Reading>) override {}
  };
  const auto recorder = make_recorder();
  auto slot = make_slot();
  // Installing straight on the slot goes around attach_debug_observer, which then has nothing to
  // compare the new probe with and must refuse even a first attach.
  ASSERT_TRUE(slot->set_debug_observer(std::make_shared<Foreign>()));
  EXPECT_FALSE(attach_debug_observer(slot, recorder, sample_probe("input", "pose")).has_value());
  // A new slot at a reused address does not inherit an earlier slot's entry.
  slot.reset();
  // The old slot is released first, which gives the allocator a chance to hand out the same
  // address. The test holds whether or not it does.
  auto fresh = make_slot();
  EXPECT_TRUE(attach_debug_observer(fresh, recorder, sample_probe("input", "pose")).has_value());
  recorder.close();
}

TEST(DebugObserverEquality, ComparesIdentitiesFlagsAndTextsButNotProjections) {
  // A null runtime is enough, because the observers are only compared and never given a sample. It
  // is the same for each of them, so it cannot cause a difference.
  auto runtime_a = std::shared_ptr<DebugTraceRuntime>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Each parameter stands for one part of the comparison. The projection serves as both full and
  // summary, so swapping it changes nothing else.
  auto make = [&](DebugContext context, DebugSampleCounter c, bool lossy,
                  DebugProjection<Reading> projection) {
    auto probe = DebugProbe<Reading>::create("input", "pose", lossy, context, projection, projection);
    return DebugObserver<Reading>(runtime_a, std::move(c),
                                  TypedDebugProjector<Reading>::from_probe(std::move(probe)),
                                  context.always_record, lossy);
  };
  const DebugContext base{
      .sample_source = "s", .source = "s", .target = std::nullopt, .always_record = false};
  const auto reference = make(base, counter, true, reading_full);
  EXPECT_TRUE(reference.eq(make(base, counter, true, reading_summary)));
  // Both counters hold 0, so the result shows that the counter is compared by identity and not by
  // value.
  EXPECT_FALSE(reference.eq(make(base, std::make_shared<std::atomic<std::uint64_t>>(0), true, reading_full)));
  EXPECT_FALSE(reference.eq(make(base, counter, false, reading_full)));
  auto with_target = base;
  // An empty target is not the same as an absent one: the first is a text, the second means there
  // is none.
  with_target.target = "";
  EXPECT_FALSE(reference.eq(make(with_target, counter, true, reading_full)));
  auto without_source = base;
  without_source.source.reset();
  EXPECT_FALSE(reference.eq(make(without_source, counter, true, reading_full)));
}

class DebugSamplingTest : public DataHomeTest {};

TEST_F(DebugSamplingTest, TheSampleRateKeepsEveryNthValueOfAKey) {
  struct Case {
    std::optional<std::uint32_t> rate;
    bool always_record;
    std::vector<std::string> recorded;
    std::uint64_t counter;
  };
  // Without a rate, or with always_record, the counter is not touched and stays at 0. A rate of 1
  // keeps the same six values but still counts to 6. A rate of 3 keeps the values at which the
  // counter is a multiple of 3, here 3 and 6.
  const Case cases[] = {
      {std::nullopt, false, {"1", "2", "3", "4", "5", "6"}, 0},
      {1, false, {"1", "2", "3", "4", "5", "6"}, 6},
      {3, false, {"3", "6"}, 6},
      {3, true, {"1", "2", "3", "4", "5", "6"}, 0},
  };
  for (const auto& c : cases) {
    // A recorder per case starts with empty counters and its own session folder, so the cases
    // cannot affect each other.
    const auto recorder = make_recorder(DebugConfig{{"device"}, "summary", c.rate});
    const DebugContext context{.sample_source = "g",
                               .source = std::nullopt,
                               .target = std::nullopt,
                               .always_record = c.always_record};
    for (int i = 1; i <= 6; ++i) {
      emit_debug_sample(recorder, reading_probe("device", "identity_frame", context),
                        Reading{std::to_string(i), 0.0});
    }
    recorder.wait_idle();
    const auto records = read_records(session_dir(recorder) / "device.jsonl");
    EXPECT_EQ(labels_of(records), c.recorded);
    // Sampled-out values take no sequence number.
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["sequence"], i + 1);
    // Also proves that the key is entered when nothing is counted, since a missing key would not
    // read as 0.
    EXPECT_EQ(counter_value(recorder, DebugSampleKey{"device", "identity_frame", "g"}), c.counter);
    // The context has a sample source but no source, and the record must not borrow one from the
    // other.
    EXPECT_FALSE(records.empty() || records[0].contains("source"));
    recorder.close();
  }
}

TEST_F(DebugSamplingTest, SlotObserversAndDirectSamplesOfOneKeyShareTheCounter) {
  const auto recorder = make_recorder(DebugConfig{{}, "summary", 2});
  auto slot = make_slot();
  const DebugContext context{
      .sample_source = "left", .source = std::nullopt, .target = std::nullopt, .always_record = false};
  ASSERT_TRUE(attach_debug_observer(slot, recorder, sample_probe("input", "pose", context)).has_value());
  // The counter runs 1 to 6 over the three rounds. Publications take 1, 3 and 5 and are dropped,
  // direct samples take 2, 4 and 6 and are kept.
  for (int i = 0; i < 3; ++i) {
    slot->publish(Reading{"published", 0.0});
    emit_debug_sample(recorder, reading_probe("input", "pose", context), Reading{"direct", 0.0});
  }
  // Another sample source, and an empty one next to an absent one, count apart.
  auto other = context;
  other.sample_source = "";
  emit_debug_sample(recorder, reading_probe("input", "pose", other), Reading{"empty-1", 0.0});
  // Absent and empty are separate keys. The empty key stops at 1 and records nothing, while the
  // absent one reaches 2 and so keeps absent-2.
  other.sample_source.reset();
  emit_debug_sample(recorder, reading_probe("input", "pose", other), Reading{"absent-1", 0.0});
  emit_debug_sample(recorder, reading_probe("input", "pose", other), Reading{"absent-2", 0.0});
  recorder.wait_idle();

  EXPECT_EQ(labels_of(read_records(session_dir(recorder) / "input.jsonl")),
            (std::vector<std::string>{"direct", "direct", "direct", "absent-2"}));
  EXPECT_EQ(counter_value(recorder, DebugSampleKey{"input", "pose", "left"}), 6u);
  EXPECT_EQ(counter_value(recorder, DebugSampleKey{"input", "pose", ""}), 1u);
  EXPECT_EQ(counter_value(recorder, DebugSampleKey{"input", "pose", std::nullopt}), 2u);
  recorder.close();
}

TEST_F(DebugSamplingTest, AfterCloseHasBegunNothingIsQueuedOrCounted) {
  // A rate of 1 keeps each value and still counts, so the counter can show whether a publication
  // after close was seen.
  const auto recorder = make_recorder(DebugConfig{{}, "summary", 1});
  auto slot = make_slot();
  ASSERT_TRUE(attach_debug_observer(slot, recorder, sample_probe("input", "pose")).has_value());
  slot->publish(Reading{"before", 0.0});
  recorder.close();
  // The observer is still attached to the slot, so it must itself notice that the recorder is
  // closing.
  slot->publish(Reading{"after", 0.0});
  emit_debug_sample(recorder, reading_probe("system", "late"), Reading{"after", 0.0});

  EXPECT_EQ(counter_value(recorder, DebugSampleKey{"input", "pose", std::nullopt}), 1u);
  // The key is entered all the same, at 0.
  EXPECT_EQ(counter_value(recorder, DebugSampleKey{"system", "late", std::nullopt}), 0u);
  // There was no wait_idle before close, so this also shows that close writes what was already
  // queued.
  EXPECT_EQ(labels_of(read_records(session_dir(recorder) / "input.jsonl")),
            (std::vector<std::string>{"before"}));
  EXPECT_FALSE(std::filesystem::exists(session_dir(recorder) / "system.jsonl"));
}

// Each accepted or dropped sample takes a sequence number. If the capacity were 4, the gate's
// record would be 1, the fill samples 2 to 5, the lost one 6, the gap record 7 and the kept one 8.
TEST_F(DebugSamplingTest, ALossySampleOnAFullQueueIsDroppedWithItsSequence) {
  const auto recorder = make_recorder();
  debug_test::WriterGate gate("system");
  gate.hold_writer(recorder);  // sequence 1, held by the writer
  const std::size_t capacity = DebugTraceQueue::kRecordCapacity;
  for (std::size_t i = 0; i < capacity; ++i) {
    // The probe must be lossy, since one that waits for room would hang while the gate holds the
    // writer.
    emit_debug_sample(recorder, reading_probe("system", "fill", {}, true), Reading{"fill", 0.0});
  }
  emit_debug_sample(recorder, reading_probe("system", "fill", {}, true), Reading{"lost", 0.0});
  EXPECT_EQ(recorder.runtime()->queue.dropped_record_count.load(), 1u);
  // The writer must be let go before wait_idle, which could not return while a record is held.
  gate.release();
  recorder.wait_idle();  // room again
  emit_debug_sample(recorder, reading_probe("system", "fill", {}, true), Reading{"kept", 0.0});
  recorder.wait_idle();
  recorder.close();

  const auto records = read_records(session_dir(recorder) / "system.jsonl");
  // One record at the gate plus a full queue come first, so the next number is the capacity plus
  // 2.
  const auto lost_sequence = capacity + 2;
  bool gap_seen = false;
  bool kept_seen = false;
  for (const auto& record : records) {
    // The gate's own record is in the same file and has no place in this check.
    if (record["event"] != "fill") continue;
    EXPECT_NE(record["fields"]["label"], "lost");
    if (record["fields"]["label"] == "kept") {
      kept_seen = true;
      // The gap record written before it took lost + 1.
      EXPECT_EQ(record["sequence"], lost_sequence + 2);
    }
  }
  EXPECT_TRUE(kept_seen);
  // The gap is reported in the diagnostics file, although the lost sample belonged to the system
  // module.
  for (const auto& record : read_records(session_dir(recorder) / "diagnostics.jsonl")) {
    if (record["event"] == "debug_gap") {
      gap_seen = true;
      EXPECT_EQ(record["fields"]["range"][0]["start_sequence"], lost_sequence);
    }
  }
  // Both flags are needed because the checks inside the loops would pass unnoticed if the record
  // were missing.
  EXPECT_TRUE(gap_seen);
}

TEST_F(DebugSamplingTest, TheOneTimeRecordsAreRecordedOncePerRecorder) {
  // With a rate of 5 a sampled first record would be dropped, so seeing both records shows that
  // they are not subject to sampling.
  const auto recorder = make_recorder(DebugConfig{{}, "summary", 5});
  for (int i = 0; i < 2; ++i) {
    record_sdk_initialized(recorder, "1.2.3", 7);
    record_config_resolved(recorder, json::Value::parse(R"({"a":1})"),
                           json::Value::parse(R"({"a":1,"b":2})"));
  }
  recorder.wait_idle();
  const auto records = read_records(session_dir(recorder) / "system.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "sdk_initialized");
  // Compared as text, with the keys in sorted order.
  EXPECT_EQ(
      json::to_compact(records[0]["fields"]),
      R"({"abi_version":7,"code":"sdk_initialized","level":"info","message":"SDK initialized","sdk_version":"1.2.3"})");
  EXPECT_EQ(records[1]["event"], "config_resolved");
  EXPECT_EQ(json::to_compact(records[1]["fields"]),
            R"({"resolved_config":{"a":1,"b":2},"user_config":{"a":1}})");
  EXPECT_FALSE(records[0].contains("source"));
  recorder.close();

  // A first call after close uses the chance up; an empty recorder does nothing.
  const auto late = make_recorder();
  late.close();
  record_sdk_initialized(late, "1.2.3", 7);
  EXPECT_TRUE(late.runtime()->sdk_initialized_recorded.load());
  // The two records have separate flags, so using up one leaves the other free.
  EXPECT_FALSE(late.runtime()->config_resolved_recorded.load());
  record_sdk_initialized(DebugTraceRecorder(), "1.2.3", 7);
  record_config_resolved(DebugTraceRecorder(), json::Value(), json::Value());
}

}  // namespace
}  // namespace movra
