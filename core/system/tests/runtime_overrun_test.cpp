// The runtime overrun observer against a real debug trace session.

#include "core/system/execution/runtime_overrun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

// Sends runtime overruns through a real debug trace session in a temporary folder and reads the
// written files back. An active recorder yields an observer, each observed overrun becomes one
// record, and the test waits for the recorder to go idle before it reads. The class provides the
// folder and a reader that parses a module's file line by line.
class RuntimeOverrunTest : public ::testing::Test {
 protected:
  std::vector<json::Value> records(const DebugTraceRecorder& recorder, const std::string& module) {
    std::vector<json::Value> lines;
    std::ifstream in(recorder.runtime()->directory / (module + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse is skipped, so a damaged record shows up as a wrong count in
      // the test.
      if (auto value = json::parse(line)) lines.push_back(*value);
    }
    return lines;
  }

  platform::testing::TemporaryFolder folder{"movra-overrun"};
  // Initialised from folder, so it has to stay declared after it.
  const std::filesystem::path home = folder.path();
};

TEST_F(RuntimeOverrunTest, NoObserverWithoutAnActiveRecorder) {
  EXPECT_FALSE(install_runtime_overrun_observer(DebugTraceRecorder()).has_value());
}

TEST_F(RuntimeOverrunTest, OverrunsAreRecordedEveryTimeWithoutWaiting) {
  DebugConfig debug;
  debug.sample_rate = 1000;  // would drop nearly everything that can be sampled
  const DebugTraceRecorder recorder = DebugTraceRecorder::create(debug, home);
  auto observer = install_runtime_overrun_observer(recorder);
  ASSERT_TRUE(observer.has_value());
  // This flag is what lets both overruns below through despite the sample rate of 1000.
  EXPECT_TRUE(observer->always_record());
  EXPECT_TRUE(observer->lossy());
  EXPECT_EQ(observer->projector()->module(), "runtime");
  EXPECT_EQ(observer->projector()->event(), "overrun");
  EXPECT_FALSE(observer->projector()->source().has_value());

  observe_runtime_overrun(observer, "glove_retargeting.left", 0.25, 0.01);
  observe_runtime_overrun(observer, "glove_retargeting.right", 0.5, 0.01);
  // Records are written apart from the observing call, so reading the file earlier could miss
  // some.
  recorder.wait_idle();
  const auto lines = records(recorder, "runtime");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "overrun");
  EXPECT_EQ(lines[0]["fields"]["task"], "glove_retargeting.left");
  EXPECT_EQ(lines[1]["fields"]["elapsed"], 0.5);
  EXPECT_EQ(lines[1]["fields"]["period"], 0.01);
  recorder.close();
}

}  // namespace
}  // namespace movra
