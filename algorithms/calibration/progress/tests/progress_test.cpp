/*
 * Pins how a job's progress reports changes, how blank failure messages are replaced and how
 * progress is written out. The first case walks one object through a chain of commits, so each
 * expectation depends on the state left by the one before it. The serialization case checks a text
 * and a value form of one object, then commits a failure into it and checks both again.
 */
#include "algorithms/calibration/progress/progress.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {
namespace {

using Code = CalibrationJobFailureCode;
using State = CalibrationJobState;

CalibrationJobProgress job(std::string_view target = "hand.main.left") {
  return CalibrationJobProgress::pending(*TargetId::parse(target), "pkg", "1.2.3");
}

TEST(CalibrationJobProgress, CommitReportsChanges) {
  auto progress = job();
  // Committing the state already held, with no failure, is not a change.
  EXPECT_FALSE(progress.commit(State::Pending, std::nullopt));
  EXPECT_TRUE(progress.commit(State::Running, std::nullopt));
  EXPECT_TRUE(progress.commit(State::Failed, CalibrationJobFailure{Code::Calibration, "boom"}));
  EXPECT_FALSE(progress.commit(State::Failed, CalibrationJobFailure{Code::Calibration, "boom"}));
  // With the state still Failed, a new message alone or a new code alone counts as a change.
  EXPECT_TRUE(progress.commit(State::Failed, CalibrationJobFailure{Code::Calibration, "bang"}));
  EXPECT_TRUE(progress.commit(State::Failed, CalibrationJobFailure{Code::Persistence, "bang"}));
  // Failed needs a failure and Completed must not carry one; the last check shows that neither
  // rejected commit touched the stored failure.
  EXPECT_THROW(progress.commit(State::Failed, std::nullopt), InvariantFailure);
  EXPECT_THROW(progress.commit(State::Completed, CalibrationJobFailure{Code::Calibration, "x"}),
               InvariantFailure);
  EXPECT_EQ(progress.failure, (CalibrationJobFailure{Code::Persistence, "bang"}));
}

TEST(CalibrationJobFailure, BlankMessagesAreReplaced) {
  EXPECT_EQ(CalibrationJobFailure::make(Code::Calibration, " \t\xE3\x80\x80").message,
            "calibration job failed");
  EXPECT_EQ(CalibrationJobFailure::make(Code::Calibration, "").message, "calibration job failed");
  // Text that is not blank keeps its surrounding spaces.
  EXPECT_EQ(CalibrationJobFailure::make(Code::Activation, " kept ").message, " kept ");
}

TEST(CalibrationProgress, TextAndValueForms) {
  CalibrationProgress progress{"abc", "glove.main.left", job("hand.~.~")};
  EXPECT_EQ(
      progress.to_json(),
      R"({"session_id":"abc","source":"glove.main.left","job":{"target":"hand.~.~","state":"pending","failure":null}})");
  // The value form sorts its keys and adds the package fields, which the text form leaves out.
  EXPECT_EQ(
      json::to_compact(progress.to_value()),
      R"({"job":{"failure":null,"package_id":"pkg","package_version":"1.2.3","state":"pending","target":"hand.~.~"},"session_id":"abc","source":"glove.main.left"})");

  progress.job.commit(State::Failed, CalibrationJobFailure{Code::Activation, "no \"route\""});
  EXPECT_EQ(
      progress.job.to_json(),
      R"({"target":"hand.~.~","state":"failed","failure":{"code":"activation","message":"no \"route\""}})");
  EXPECT_EQ(json::to_compact(progress.job.to_value()["failure"]),
            R"({"code":"activation","message":"no \"route\""})");
  EXPECT_EQ(progress.to_json().find("package_id"), std::string::npos);
}

}  // namespace
}  // namespace movra::algorithms
