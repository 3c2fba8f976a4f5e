// The task's probes on a real debug trace recorder writing into a temporary
// data home: which probes exist, and what the records of results carry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "glove/runtime_task/testing/retargeting_task_access.hpp"
#include "glove/runtime_task/tests/task_fixture.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using Access = GloveRetargetingTaskTestAccess;

using testing::completed_output;
using testing::source_id;
using testing::target;

class TaskRecorder : public ::testing::Test {
 protected:
  DebugTraceRecorder recorder(std::vector<std::string> modules) {
    return DebugTraceRecorder::create(
        DebugConfig{.modules = std::move(modules), .detail = "summary", .sample_rate = std::nullopt},
        folder_.path());
  }
  // The fields of every record of `event` in the stream, after the close.
  static std::vector<json::Value> records(const DebugTraceRecorder& trace, const std::string& stream,
                                          const std::string& event) {
    trace.close();
    std::vector<json::Value> out;
    std::ifstream in(trace.runtime()->directory / (stream + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      json::Value record = json::parse(line).value();
      if (record["event"] == event) out.push_back(record["fields"]);
    }
    return out;
  }

  platform::testing::TemporaryFolder folder_{"movra-retargeting-task"};
  testing::TaskRig rig_;
};

TEST_F(TaskRecorder, ProbesExistOnlyForRecordedModules) {
  DebugTraceRecorder other = recorder({"capture"});
  auto without = rig_.task("glove.main.left", &other);
  EXPECT_FALSE(Access::has_submit_probe(*without));
  EXPECT_EQ(Access::result_probe_count(*without), 0u);
  EXPECT_EQ(Access::error_probe_count(*without), 0u);
  other.close();

  testing::TaskRig rig;
  rig.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  DebugTraceRecorder traced = recorder({"retargeting"});
  auto with = rig.task("glove.main.left", &traced);
  EXPECT_TRUE(Access::has_submit_probe(*with));
  EXPECT_EQ(Access::result_probe_count(*with), 2u);
  EXPECT_EQ(Access::error_probe_count(*with), 2u);
  traced.close();
}

// The routes make their calibration debug events only for a trace that
// records their results.
TEST_F(TaskRecorder, OnlyRoutesWhoseResultsAreRecordedMakeCalibrationEvents) {
  DebugTraceRecorder other = recorder({"capture"});
  rig_.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  (void)rig_.task("glove.main.left", &other);
  EXPECT_TRUE(rig_.retargeting->calibration_event_routes().empty());
  other.close();

  testing::TaskRig rig;
  rig.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  DebugTraceRecorder traced = recorder({"retargeting"});
  (void)rig.task("glove.main.left", &traced);
  EXPECT_EQ(
      rig.retargeting->calibration_event_routes(),
      (std::vector<std::string>{"glove.main.left hand.robot.left", "glove.main.left hand.skeleton.left"}));
  traced.close();
}

TEST_F(TaskRecorder, AResultOfAnEvictedFrameIsRecordedWithoutASequence) {
  rig_.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  DebugTraceRecorder trace = recorder({"retargeting", "output"});
  auto task = rig_.task("glove.main.left", &trace);
  const RuntimeTaskContext context{.source = source_id("glove.main.left"), .system = nullptr};
  ASSERT_TRUE(task->start(context));
  rig_.publish_status("glove.main.left", true, false);
  for (int i = 1; i <= 300; ++i) {
    rig_.publish_frame("glove.main.left", i, 1000 + i);
    ASSERT_TRUE(task->run(context));
  }
  // The submit records are lossy and may have filled the queue: let the
  // writer drain it, so the two results below find room.
  DebugTraceRecorder::wait_idle(*trace.runtime());
  json::Value command = json::Value::object();
  command["joints"]["a"] = 1.0;
  rig_.retargeting->push_result(
      completed_output("glove.main.left", target("hand.robot.left"), command, 10.0));
  rig_.retargeting->push_result(
      completed_output("glove.main.left", target("hand.robot.left"), command, 300.0));
  ASSERT_TRUE(task->run(context));
  task.reset();

  const std::vector<json::Value> results = records(trace, "retargeting", "result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["timestamp"], 10.0);
  EXPECT_TRUE(results[0]["sequence"].is_null());
  EXPECT_EQ(results[1]["sequence"], 1300u);
  EXPECT_FALSE(results[0].contains("command"));
  // Both results were published; the output stream has their summaries.
  const std::vector<json::Value> commands = records(trace, "output", "joint_command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1]["joint_count"], 1u);
}

}  // namespace
}  // namespace movra
