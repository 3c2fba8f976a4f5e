/*
 * Tests the JSON of capture progress records, the rules their create() functions enforce, and the
 * reading of action names. Expected texts are written out whole, so a renamed, missing or
 * reordered member fails at once. A helper makes valid stages, which the session tests wrap in a
 * progress record. The reader tests run a table of accepted and refused texts, then check one
 * error in detail.
 */
#include "algorithms/capture/progress/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace movra::algorithms {
namespace {

// Fixes the ID, prompt, optional flag and required count of 30, and leaves the rest to the caller.
// The quotes in the prompt make every expected text exercise escaping. ASSERT_ macros need a void
// function, so the check is an EXPECT_ and callers must pass only combinations that create()
// accepts.
CaptureStageProgress stage(CaptureStageState state, CaptureStageOrigin origin, std::uint64_t collected,
                           std::optional<std::string> request_id) {
  auto made = CaptureStageProgress::create("open", "Open \"the\" hand", true, state, origin, collected, 30,
                                           std::move(request_id));
  EXPECT_TRUE(made.has_value());
  return *made;
}

// Failure and request_id are both absent here, and both must still appear as null instead of being
// left out.
TEST(CaptureProgressJson, RunningReusedStageWritesBothNulls) {
  auto progress =
      CaptureProgress::create("s1", CaptureSessionState::Running, std::nullopt, "glove.main.left", "left",
                              "op", stage(CaptureStageState::Completed, CaptureStageOrigin::Reused, 30, {}));
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->to_json(),
            R"({"session_id":"s1","session_state":"running","failure":null,"source":"glove.main.left",)"
            R"("side":"left","operator":"op","stage":{"stage_id":"open","prompt":"Open \"the\" hand",)"
            R"("optional":true,"state":"completed","origin":"reused","collected_sample_count":30,)"
            R"("required_sample_count":30,"request_id":null}})");
}

TEST(CaptureProgressJson, FailedSessionAndExactCounts) {
  // The count is 2^53 + 1 = 9007199254740993, the first integer a double cannot hold; passing
  // through one would print a final 2 instead of 3.
  auto progress = CaptureProgress::create(
      "s2", CaptureSessionState::Failed, CaptureFailure{CaptureFailureCode::Persistence, "disk full"},
      "glove.main.left", "left", "op",
      stage(CaptureStageState::Collecting, CaptureStageOrigin::NewCapture, (1ull << 53) + 1, "r9"));
  ASSERT_TRUE(progress.has_value());
  // The existing text must survive, which shows that write_json appends.
  std::string out = "prefix:";
  progress->write_json(out);
  EXPECT_EQ(out,
            R"(prefix:{"session_id":"s2","session_state":"failed","failure":{"code":"persistence",)"
            R"("message":"disk full"},"source":"glove.main.left","side":"left","operator":"op",)"
            R"("stage":{"stage_id":"open","prompt":"Open \"the\" hand","optional":true,"state":"collecting",)"
            R"("origin":"new_capture","collected_sample_count":9007199254740993,"required_sample_count":30,)"
            R"("request_id":"r9"}})");
  // The generic value carries the same data, keys in byte order.
  EXPECT_EQ(json::to_compact(progress->serialize()),
            R"({"failure":{"code":"persistence","message":"disk full"},"operator":"op","session_id":"s2",)"
            R"("session_state":"failed","side":"left","source":"glove.main.left","stage":{)"
            R"("collected_sample_count":9007199254740993,"optional":true,"origin":"new_capture",)"
            R"("prompt":"Open \"the\" hand","request_id":"r9","required_sample_count":30,"stage_id":"open",)"
            R"("state":"collecting"}})");
  EXPECT_TRUE(progress->serialize().is_object());
}

TEST(CaptureProgressJson, InvariantRefusals) {
  auto reused = CaptureStageProgress::create("open", "p", false, CaptureStageState::AwaitingConfirmation,
                                             CaptureStageOrigin::Reused, 0, 1, "r");
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error(), "reused Capture stage origin requires completed state");

  const auto s = stage(CaptureStageState::Pending, CaptureStageOrigin::NewCapture, 0, {});
  // The rows break the rule in both directions: Failed without a failure, then two other states
  // that carry one.
  for (auto [state, failure] :
       std::vector<std::pair<CaptureSessionState, bool>>{{CaptureSessionState::Failed, false},
                                                         {CaptureSessionState::Cancelled, true},
                                                         {CaptureSessionState::Running, true}}) {
    std::optional<CaptureFailure> f;
    if (failure) f = CaptureFailure{CaptureFailureCode::Persistence, "x"};
    auto refused = CaptureProgress::create("s", state, f, "src", "left", "op", s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "CaptureProgress failure must be present if and only if session_state is failed");
  }
  // Cancelling is not failing, so this state is accepted without a failure.
  EXPECT_TRUE(
      CaptureProgress::create("s", CaptureSessionState::Cancelled, std::nullopt, "src", "left", "op", s));
}

TEST(CaptureActionKindReader, NamesAndObjects) {
  struct Case {
    std::string text;
    std::optional<CaptureActionKind> kind;
  };
  // The object form needs exactly one member, and its value must be null, so a value of 1 or a
  // second member is refused. The number 0 is refused although it is the value of Confirm, since
  // only names are read. White space around the text is allowed, but case must match and nothing
  // may follow the name.
  const std::vector<Case> cases = {
      {R"("confirm")", CaptureActionKind::Confirm},
      {R"( {"confirm":null} )", CaptureActionKind::Confirm},
      {R"("retry")", CaptureActionKind::Retry},
      {R"("skip")", CaptureActionKind::Skip},
      {"\t\"cancel\"\n", CaptureActionKind::Cancel},
      {R"("Confirm")", std::nullopt},
      {R"("confirmx")", std::nullopt},
      {R"("")", std::nullopt},
      {R"({"confirm":1})", std::nullopt},
      {R"({"confirm":null,"skip":null})", std::nullopt},
      {R"({"confirm":null)", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = deserialize_capture_action_kind(c.text);
    if (c.kind) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, *c.kind);
    } else {
      // The table checks only that these are refused, since their causes differ: some are syntax
      // errors, others unknown names or wrong shapes.
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
  auto unknown = deserialize_capture_action_kind(R"("Confirm")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, json::ReadErrorKind::UnknownVariant);
  // Searching for a substring lets the reader add other text around it, while still fixing the
  // order in which the four names are listed.
  EXPECT_NE(unknown.error().message().find(
                "unknown variant `Confirm`, expected one of `confirm`, `retry`, `skip`, `cancel`"),
            std::string::npos);
}

// Samples names and predicates on both sides of each boundary; Collecting, for instance, is open
// but not finished.
TEST(CaptureEnumerations, NamesAndTerms) {
  EXPECT_EQ(name(CaptureStageState::AwaitingConfirmation), "awaiting_confirmation");
  EXPECT_EQ(name(CaptureStageState::Skipped), "skipped");
  EXPECT_EQ(name(CaptureSessionState::Cancelled), "cancelled");
  EXPECT_EQ(name(CaptureActionKind::Cancel), "cancel");
  EXPECT_FALSE(is_terminal(CaptureSessionState::Running));
  EXPECT_TRUE(is_terminal(CaptureSessionState::Failed));
  EXPECT_TRUE(is_finished(CaptureStageState::Skipped));
  EXPECT_FALSE(is_finished(CaptureStageState::Collecting));
  EXPECT_TRUE(is_open(CaptureStageState::Collecting));
  EXPECT_FALSE(is_open(CaptureStageState::Pending));
}

}  // namespace
}  // namespace movra::algorithms
