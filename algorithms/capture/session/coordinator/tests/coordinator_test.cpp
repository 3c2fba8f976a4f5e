#include "algorithms/capture/session/coordinator/coordinator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

class Recorder : public CaptureProgressSink {
 public:
  void publish(CaptureProgress value) override { values.push_back(std::move(value)); }
  std::vector<CaptureProgress> values;
};

std::shared_ptr<const PreparedCaptureRun> run() {
  auto run = std::make_shared<PreparedCaptureRun>();
  run->source = "glove.main.left";
  run->side = "left";
  run->operator_id = "op";
  run->plan.package_ids = {"p"};
  run->plan.identity = capture_plan_identity(run->plan.package_ids);
  run->plan.stages = {{"s1", "one", 2, false}, {"s2", "two", 1, true}};
  return run;
}

TEST(CaptureCoordinator, AHostCaptureAndItsReuse) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  const auto root = folder.path() / "captures";
  auto recorder = std::make_shared<Recorder>();
  CaptureSessionCoordinator coordinator(*CaptureStore::open(root), recorder);
  const auto source = run()->source;

  auto first = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(recorder->values.size(), 1u);
  const auto request = (*first)->snapshot().request_id;
  ASSERT_TRUE(request && request->size() == 32);
  // A second start while awaiting conflicts; frames while awaiting are dropped.
  auto conflict = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind, CaptureSessionError::Kind::CaptureConflict);
  EXPECT_EQ(conflict.error().message(), "another capture session is active for source glove.main.left");
  coordinator.submit_frame(source, json::Value::object(), 0.1);
  EXPECT_EQ((*first)->snapshot().collected_sample_count, 0u);
  ASSERT_TRUE((*first)->confirm(*request).has_value());
  EXPECT_FALSE(coordinator.start(run(), false, std::nullopt, true).has_value());  // collecting
  coordinator.submit_frame(source, json::Value::object(), 0.1);
  coordinator.submit_frame(source, json::Value::object(), 0.2);
  ASSERT_TRUE((*first)->skip(*(*first)->snapshot().request_id).has_value());
  const auto completed = (*first)->completed_capture();
  ASSERT_TRUE(completed);
  const auto file = capture_file_path(root, "op", source, "left", run()->plan.identity);
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto first_write = std::filesystem::last_write_time(file);

  // The second start reuses stage 1, skips stage 2 and completes at once.
  recorder->values.clear();
  auto second = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->snapshot().state, CaptureSessionState::Completed);
  ASSERT_EQ(recorder->values.size(), 2u);
  EXPECT_EQ(recorder->values[0].stage().origin(), CaptureStageOrigin::Reused);
  EXPECT_EQ(recorder->values[1].stage().state(), CaptureStageState::Skipped);
  EXPECT_TRUE((*second)->completed_capture());
  EXPECT_EQ(std::filesystem::directory_iterator(root)->path().filename(), file.filename());
  EXPECT_GE(std::filesystem::last_write_time(file), first_write);

  // Force skips the store; nobody holding the old session lets a new start in.
  auto forced = coordinator.start(run(), true, std::nullopt, false);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ((*forced)->snapshot().current_stage, "s1");
  forced->reset();
  EXPECT_TRUE(coordinator.start(run(), true, std::nullopt, false).has_value());
}

TEST(CaptureCoordinator, CancelSourceCancelsOnlyThatSource) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  const auto root = folder.path() / "captures";
  CaptureSessionCoordinator coordinator(*CaptureStore::open(root), nullptr);
  auto session = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(session.has_value());
  coordinator.cancel_source("glove.other.left");
  EXPECT_EQ((*session)->snapshot().state, CaptureSessionState::Running);
  coordinator.cancel_source(run()->source);
  EXPECT_EQ((*session)->snapshot().state, CaptureSessionState::Cancelled);
  coordinator.cancel_source(run()->source);  // terminal: ignored
}

}  // namespace
}  // namespace movra::algorithms
