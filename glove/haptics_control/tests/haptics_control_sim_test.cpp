// The haptics control of a started direct glove on the glove simulator, in an
// instance built by the glove module: the lines the glove receives and what
// the glove's haptics topic holds after a command and after a clear.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/sdk_runtime/scopes.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "glove/haptics_control/haptics_control.hpp"
#include "glove/module/glove_module.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

class HapticsControlOnTheSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = R"({"devices":[{"type":"glove","name":"main","side":"right",)"
                               R"("connection":{"kind":"serial","port":")" +
                               sim.port_path() + R"("}}]})";
    SdkModule* modules[] = {&module};
    auto core = SdkCore::create(json::parse(config).value(), modules);
    ASSERT_TRUE(core) << core.error().message();
    runtime = SdkRuntime::create(std::move(*core));
    auto started = runtime->start();
    ASSERT_TRUE(started) << started.error().message();
    // The preparation names the glove after the serial number it reports.
    auto guard = runtime->lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ(guard->system().device_order().size(), 1u);
    source = guard->system().device_order().front();
  }
  void TearDown() override {
    if (runtime) runtime->close_quietly();
  }

  // Resolved and applied under the runtime lock, as the interface does.
  std::expected<void, GloveApiError> apply(const std::optional<Haptics>& command,
                                           double* resolved_at = nullptr) {
    auto guard = runtime->lock();
    if (!guard) throw std::runtime_error(guard.error().message());
    auto control = resolve_haptics_control(SystemContext(guard->system()), source);
    if (!control) return std::unexpected(control.error());
    if (resolved_at != nullptr && control->ready() != nullptr) *resolved_at = control->ready()->resolved_at;
    return control->apply(command);
  }

  std::shared_ptr<TopicSlot<Haptics>> haptics_topic() {
    auto guard = runtime->lock();
    return guard->system()
        .topic_buffer()
        ->slot<Haptics>(Topic::source(source, haptics_state_topic_key))
        .value();
  }

  // The haptic lines the glove received, in order.
  std::vector<std::string> haptic_lines() const {
    std::vector<std::string> out;
    for (const auto& line : sim.host_lines()) {
      if (line.text.starts_with("haptic ")) out.push_back(line.text);
    }
    return out;
  }

  testing::GloveSimulator sim;
  GloveModule module{GloveTaskFactory::None};  // no algorithm services here
  std::shared_ptr<SdkRuntime> runtime;
  SourceId source = SourceId::create("glove.unknown.right").value();
};

TEST_F(HapticsControlOnTheSimulator, ACommandReachesTheGloveAndItsTopicAndAClearEmptiesBoth) {
  double resolved_at = 0.0;
  auto applied = apply(Haptics{{{"index", 40}}}, &resolved_at);
  ASSERT_TRUE(applied) << applied.error().message();

  const std::vector<std::string> group = {"haptic f1 0", "haptic f2 40", "haptic f3 0", "haptic f4 0",
                                          "haptic f5 0"};
  ASSERT_TRUE(sim.wait_for_host_line("haptic f5 0", kDeadline));
  const std::vector<std::string> first = haptic_lines();
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5), group);

  const auto sample = haptics_topic()->latest();
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->value->strengths, (HapticsStrengths{{"index", 40}}));
  EXPECT_EQ(sample->source_time, resolved_at);

  auto cleared = apply(std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(haptics_topic()->latest(), nullptr);
  // The clear's zero lines end the glove's log, and no re-send follows.
  const auto zero_groups = [&] {
    int count = 0;
    for (const std::string& line : haptic_lines()) count += line == "haptic f2 0" ? 1 : 0;
    return count;
  };
  // The glove logs each line as it reads it: wait for the whole zero group.
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        const std::vector<std::string> lines = haptic_lines();
        return zero_groups() == 1 && !lines.empty() && lines.back() == "haptic f5 0";
      },
      kDeadline));
  const std::vector<std::string> after_clear = haptic_lines();
  const std::size_t total = after_clear.size();
  ASSERT_GE(total, 5u);
  EXPECT_EQ(
      std::vector<std::string>(after_clear.end() - 5, after_clear.end()),
      (std::vector<std::string>{"haptic f1 0", "haptic f2 0", "haptic f3 0", "haptic f4 0", "haptic f5 0"}));
  // Ten re-send periods would pass with the state kept: nothing follows.
  EXPECT_FALSE(platform::testing::eventually([&] { return haptic_lines().size() > total; }, 333ms));
}

}  // namespace
}  // namespace movra
