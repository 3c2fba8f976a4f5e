// Progress topics over a real topic buffer and a real debug trace recorder
// writing its JSONL files into a temporary data home.
#include "algorithms/topics/progress_topics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keys/keys.hpp"
#include "core/json/reader.hpp"
#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

// kHand and kArm are two targets used with the one source kSource, which is what separates
// per-source from per-route behaviour below. kOther is a well-formed source that is left out of
// the fixture's routes.
const SourceId kSource = SourceId::create("glove.a.left").value();
const SourceId kOther = SourceId::create("glove.b.right").value();
const TargetId kHand = TargetId::parse("hand.~.left").value();
const TargetId kArm = TargetId::parse("hand.arm.left").value();

// The collected count, out of 10, doubles as a tag: a test can publish different counts and tell
// from the records which publications were kept.
CaptureProgress capture(const SourceId& source, std::uint64_t collected = 0) {
  auto stage = CaptureStageProgress::create("open", "Open the hand", false, CaptureStageState::Collecting,
                                            CaptureStageOrigin::NewCapture, collected, 10, std::nullopt)
                   .value();
  return CaptureProgress::create("s1", CaptureSessionState::Running, std::nullopt, source.text(), "left",
                                 "op", std::move(stage))
      .value();
}

// Only the Failed state gets a failure; the other states carry an empty optional, which serializes
// as null.
CalibrationProgress calibration(const SourceId& source, const TargetId& target, CalibrationJobState state) {
  std::optional<CalibrationJobFailure> failure;
  if (state == CalibrationJobState::Failed)
    failure = CalibrationJobFailure{CalibrationJobFailureCode::Calibration, "x"};
  return CalibrationProgress{"c1", source.text(),
                             CalibrationJobProgress{target, "pkg", "1.0.0", state, failure}};
}

// Keeps the object's own iteration order, so comparing the result with a list checks the order of
// the members as well as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ProgressTopicsTest : public ::testing::Test {
 protected:
  // Recorders made in one test share home_. The check below also holds for an empty module list:
  // being active says nothing about which modules are enabled.
  std::shared_ptr<const DebugTraceRecorder> recorder(std::vector<std::string> modules,
                                                     std::string detail = "summary",
                                                     std::optional<std::uint32_t> rate = std::nullopt) {
    auto made = std::make_shared<const DebugTraceRecorder>(DebugTraceRecorder::create(
        DebugConfig{.modules = std::move(modules), .detail = std::move(detail), .sample_rate = rate}, home_));
    EXPECT_TRUE(made->is_active());
    return made;
  }

  // The records of one stream file, after the recorder is closed.
  std::vector<json::Value> records(const std::shared_ptr<const DebugTraceRecorder>& trace,
                                   const std::string& stream) {
    // The records are written by the recorder's writer thread, so closing comes before reading,
    // and everything to be recorded must be published before this call. A test that reads two
    // streams of one recorder closes it twice.
    trace->close();
    std::vector<json::Value> out;
    // If the file does not exist the stream fails to open, the loop never runs and the result is
    // empty, so "no file" and "no records" look the same to callers.
    std::ifstream in(trace->runtime()->directory / (stream + ".jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }

  // Both routes share a source, so registering them should give one capture topic but two
  // calibration topics.
  std::vector<ProgressRoute> routes_ = {{kSource, kHand}, {kSource, kArm}};
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  // Must stay above home_, which is initialized from it; members are initialized in declaration
  // order.
  platform::testing::TemporaryFolder folder_{"movra-progress"};
  std::filesystem::path home_ = folder_.path();
};

TEST_F(ProgressTopicsTest, OneCaptureTopicPerSourceAndOneCalibrationTopicPerRoute) {
  auto captures = register_capture_progress_topics(buffer_, nullptr, routes_).value();
  auto calibrations = register_calibration_progress_topics(buffer_, nullptr, routes_).value();
  // glove.a.left appears in both routes and collapses to a single slot, while the calibration
  // table keeps one slot for each source and target pair.
  EXPECT_EQ(captures->size(), 1u);
  EXPECT_EQ(calibrations->size(), 2u);
  EXPECT_EQ(captures->slot(kSource)->key(), "glove/glove.a.left/capture/progress");
  EXPECT_EQ(calibrations->slot(kSource, kArm)->key(),
            "route/glove.a.left/to/hand.arm.left/calibration/state");

  // The slot for this route already exists in buffer_ from the registration above, and that alone
  // is no error. What fails is the same route appearing twice within one list.
  std::vector<ProgressRoute> twice = {{kSource, kHand}, {kSource, kHand}};
  EXPECT_EQ(register_calibration_progress_topics(buffer_, nullptr, twice).error(),
            "duplicate calibration progress route glove.a.left -> hand.~.left");
}

TEST_F(ProgressTopicsTest, AKeyHeldByAnotherValueTypeFailsTheStore) {
  const Topic topic = Topic::source(kSource, capture_progress_key);
  // Claims the capture key with std::string as its value type, so the registration below asks for
  // the same key with a different type.
  ASSERT_TRUE(buffer_->slot<std::string>(topic).has_value());
  const auto failed = register_capture_progress_topics(buffer_, nullptr, routes_);
  ASSERT_FALSE(failed.has_value());
  // Only the prefix and the key are compared, because the text between them comes from the topic
  // layer.
  EXPECT_TRUE(failed.error().starts_with("failed to store runtime operation: ")) << failed.error();
  EXPECT_NE(failed.error().find("glove/glove.a.left/capture/progress"), std::string::npos) << failed.error();
}

TEST_F(ProgressTopicsTest, ObserversAreInstalledOnceAndAnotherRecorderIsRefused) {
  auto first = recorder({"capture", "calibration"});
  ASSERT_TRUE(register_capture_progress_topics(buffer_, first, routes_).has_value());
  ASSERT_TRUE(register_calibration_progress_topics(buffer_, first, routes_).has_value());
  // Again with the same recorder: the equal observers are accepted.
  auto captures = register_capture_progress_topics(buffer_, first, routes_);
  ASSERT_TRUE(captures.has_value()) << captures.error();
  ASSERT_TRUE(register_calibration_progress_topics(buffer_, first, routes_).has_value());

  // Configured exactly like the first recorder, so the refusals below turn on which recorder owns
  // the observer and not on its settings.
  auto second = recorder({"capture", "calibration"});
  EXPECT_EQ(
      register_capture_progress_topics(buffer_, second, routes_).error(),
      "runtime operation rejected: topic glove/glove.a.left/capture/progress already has a Debug observer");
  // The message names hand.~.left, the first of routes_, although hand.arm.left sorts before it
  // ('a' is below '~'). The error therefore follows the order of the given routes, not the order
  // of the table's keys.
  EXPECT_EQ(
      register_calibration_progress_topics(buffer_, second, routes_).error(),
      "runtime operation rejected: topic route/glove.a.left/to/hand.~.left/calibration/state already has a "
      "Debug observer");
  // The first observer stays: the publication is recorded by the first recorder only.
  (*captures)->publish(capture(kSource));
  // The single publication above happens before either recorder is closed, so both had the chance
  // to record it.
  EXPECT_EQ(records(second, "capture").size(), 0u);
  EXPECT_EQ(records(first, "capture").size(), 1u);
}

TEST_F(ProgressTopicsTest, WithoutAnActiveRecorderOrTheModuleTheSlotsStayWithoutObservers) {
  // Each of these leaves the cells empty, so a later recorder can still install.
  auto no_modules = recorder({});
  auto empty = std::make_shared<const DebugTraceRecorder>();
  // All three cases use the same buffer_. An observer left behind by one of them would make a
  // later registration with a different recorder fail.
  for (const auto& trace : {std::shared_ptr<const DebugTraceRecorder>(), empty, no_modules}) {
    ASSERT_TRUE(register_capture_progress_topics(buffer_, trace, routes_).has_value());
    ASSERT_TRUE(register_calibration_progress_topics(buffer_, trace, routes_).has_value());
  }
  auto topics = register_calibration_progress_topics(buffer_, no_modules, routes_).value();
  // A failed job takes both ways to the recorder, the slot's observer and the direct "job_failed"
  // sample. The missing file therefore speaks for both when the module is not enabled.
  topics->publish(calibration(kSource, kHand, CalibrationJobState::Failed));
  EXPECT_FALSE(std::filesystem::exists(no_modules->runtime()->directory / "calibration.jsonl"));

  // Installing succeeds only if the slots still have no observer; otherwise this recorder would be
  // refused as the second one was in the previous test.
  auto later = recorder({"capture", "calibration"});
  EXPECT_TRUE(register_capture_progress_topics(buffer_, later, routes_).has_value());
  EXPECT_TRUE(register_calibration_progress_topics(buffer_, later, routes_).has_value());
}

TEST_F(ProgressTopicsTest, AnEmptyRouteListGivesEmptyTablesThatRefuseEveryPublication) {
  // An empty list is a successful registration, not an error; the refusal comes only when
  // something is published.
  auto captures = register_capture_progress_topics(buffer_, nullptr, {}).value();
  auto calibrations = register_calibration_progress_topics(buffer_, nullptr, {}).value();
  EXPECT_EQ(captures->size(), 0u);
  EXPECT_EQ(calibrations->size(), 0u);
  // Written as try and catch because the message is checked too. If publish returned normally,
  // ADD_FAILURE would report it.
  try {
    captures->publish(capture(kSource));
    ADD_FAILURE() << "published";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "capture progress topic must be resolved during construction");
  }
  try {
    calibrations->publish(calibration(kSource, kHand, CalibrationJobState::Pending));
    ADD_FAILURE() << "published";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "calibration progress topic must be resolved during construction");
  }
  // A registered table refuses a source it does not hold.
  auto registered = register_capture_progress_topics(buffer_, nullptr, routes_).value();
  EXPECT_THROW(registered->publish(capture(kOther)), InvariantFailure);
}

TEST_F(ProgressTopicsTest, CaptureRecordsCarryTheTenMembersAtBothLevels) {
  // Listed in byte order, since keys_of preserves order: "observation_sequence" precedes
  // "observed_at" because 'a' is below 'e' at the first differing byte.
  const std::vector<std::string> members = {"failure",    "observation_sequence", "observed_at", "operator",
                                            "session_id", "session_state",        "side",        "source",
                                            "stage",      "topic_sequence"};
  // Each level needs its own buffer. With a shared one, the second recorder would be refused by
  // the slot that the first already observes, and the topic sequence would go on to 2 instead of
  // starting again at 1.
  for (const std::string detail : {"summary", "full"}) {
    auto buffer = TopicBuffer::create(16).value();
    auto trace = recorder({"capture"}, detail);
    auto topics = register_capture_progress_topics(buffer, trace, routes_).value();
    topics->publish(capture(kSource, 3));
    const auto lines = records(trace, "capture");
    ASSERT_EQ(lines.size(), 1u) << detail;
    const json::Value& record = lines[0];
    EXPECT_EQ(record["module"], "capture");
    EXPECT_EQ(record["event"], "progress");
    EXPECT_EQ(record["source"], "glove.a.left");
    // Accepts a record without a "target" member as well as one where it is null, since a capture
    // topic belongs to a source and has no target.
    EXPECT_FALSE(record.contains("target") && !record["target"].is_null()) << record.dump();
    const json::Value& fields = record["fields"];
    EXPECT_EQ(keys_of(fields), members) << detail;
    EXPECT_EQ(fields["topic_sequence"], 1u);
    EXPECT_EQ(fields["observation_sequence"], 1u);
    EXPECT_TRUE(fields["failure"].is_null());
    EXPECT_EQ(fields["session_state"], "running");
    // The expected stage is built afresh with the same count, 3 of 10, so the whole nested object
    // is compared and not just selected members.
    EXPECT_EQ(fields["stage"], capture(kSource, 3).stage().serialize());
  }
}

TEST_F(ProgressTopicsTest, CalibrationSummaryAddsTheTarget) {
  for (const std::string detail : {"summary", "full"}) {
    auto buffer = TopicBuffer::create(16).value();
    auto trace = recorder({"calibration"}, detail);
    auto topics = register_calibration_progress_topics(buffer, trace, routes_).value();
    topics->publish(calibration(kSource, kArm, CalibrationJobState::Running));
    const auto lines = records(trace, "calibration");
    ASSERT_EQ(lines.size(), 1u);
    // The target on the record itself is expected at both detail levels; only the copy inside
    // "fields" depends on the level.
    EXPECT_EQ(lines[0]["target"], "hand.arm.left");
    std::vector<std::string> members = {"job", "observation_sequence", "observed_at", "session_id", "source"};
    // Inserted at this point to keep byte order: "target" falls between "source" and
    // "topic_sequence". At full detail it is absent from the top of the fields, but the serialized
    // job still carries its own "target".
    if (detail == "summary") members.push_back("target");
    members.push_back("topic_sequence");
    EXPECT_EQ(keys_of(lines[0]["fields"]), members) << detail;
    EXPECT_EQ(lines[0]["fields"]["job"]["state"], "running");
  }
}

TEST_F(ProgressTopicsTest, AFailedJobIsAlwaysRecordedAndSharesTheObservation) {
  // With a rate of 3, every third "progress" observation is written: of the six publications
  // below, the third and the sixth.
  auto trace = recorder({"calibration"}, "summary", 3);
  auto topics = register_calibration_progress_topics(buffer_, trace, routes_).value();
  // These four take topic sequences 1 to 4. None of them is a failure, so they add no "job_failed"
  // record, and only the Completed one, at sequence 3, passes the rate.
  for (const auto state : {CalibrationJobState::Pending, CalibrationJobState::Running,
                           CalibrationJobState::Completed, CalibrationJobState::Cancelled}) {
    topics->publish(calibration(kSource, kHand, state));
  }
  // The fifth publication: "progress" skipped by the rate, "job_failed" kept.
  topics->publish(calibration(kSource, kHand, CalibrationJobState::Failed));
  // The sixth: both written.
  topics->publish(calibration(kSource, kHand, CalibrationJobState::Failed));
  std::vector<json::Value> progress;
  std::vector<json::Value> failed;
  for (auto& line : records(trace, "calibration")) {
    (line["event"] == "job_failed" ? failed : progress).push_back(line);
  }
  // Two failures give two "job_failed" records, at sequences 5 and 6, while "progress" keeps
  // sequences 3 and 6. Sequence 5 is thus present in one list only.
  ASSERT_EQ(failed.size(), 2u);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(failed[0]["fields"]["topic_sequence"], 5u);
  EXPECT_EQ(failed[0]["target"], "hand.~.left");
  EXPECT_EQ(failed[0]["source"], "glove.a.left");
  EXPECT_EQ(failed[0]["fields"]["job"]["state"], "failed");
  // Index 1 is the sixth publication in both lists. Equal sequences and times show that the two
  // records describe one published sample, not two separate publications.
  for (const char* member : {"observation_sequence", "topic_sequence", "observed_at"}) {
    EXPECT_EQ(progress[1]["fields"][member], failed[1]["fields"][member]) << member;
  }
  EXPECT_EQ(progress[0]["fields"]["topic_sequence"], 3u);
  EXPECT_EQ(progress[1]["fields"]["topic_sequence"], 6u);
}

TEST_F(ProgressTopicsTest, TheSampleRateCountsPerSourceAcrossRoutes) {
  auto trace = recorder({"capture", "calibration"}, "summary", 2);
  auto captures = register_capture_progress_topics(buffer_, trace, routes_).value();
  auto calibrations = register_calibration_progress_topics(buffer_, trace, routes_).value();
  // The counts 0 to 5 go out as publications 1 to 6. A rate of 2 keeps the second, fourth and
  // sixth, whose counts are 1, 3 and 5.
  for (int i = 0; i < 6; ++i) captures->publish(capture(kSource, static_cast<std::uint64_t>(i)));
  // The routes alternate, so in a count shared by the source kHand takes 1, 3 and 5 and kArm takes
  // 2, 4 and 6. A rate of 2 then keeps the three kArm records. Counting per route would instead
  // keep the second publication of each, giving two records with different targets.
  for (int i = 0; i < 3; ++i) {
    calibrations->publish(calibration(kSource, kHand, CalibrationJobState::Running));
    calibrations->publish(calibration(kSource, kArm, CalibrationJobState::Running));
  }
  std::vector<std::uint64_t> collected;
  // This call closes the recorder, which is why the calibration publications had to be made before
  // the capture stream is read.
  for (const auto& line : records(trace, "capture"))
    collected.push_back(line["fields"]["stage"]["collected_sample_count"].get<std::uint64_t>());
  EXPECT_EQ(collected, (std::vector<std::uint64_t>{1, 3, 5}));
  const auto lines = records(trace, "calibration");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line["target"], "hand.arm.left");
}

}  // namespace
}  // namespace movra::algorithms
