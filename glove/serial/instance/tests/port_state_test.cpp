// What a port's other holders find once an SDK instance let go of it: the
// speed they set (a rate no B constant names), the exclusivity they set, and
// DTR and RTS as they were, whether the instance was refused because nothing
// answered on the port or ran a session with the simulated glove.
//
// A pseudo-terminal has no modem lines, so the serial seam gives the ports
// two. And only a privileged opener gets past another holder's exclusivity:
// the holder here sets it just after the SDK opened the port, which is the
// state a privileged opener meets, with or without privileges of the test's
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "glove/serial/instance/tests/instance_rig.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/pseudo_terminal.hpp"
#include "platform/testing/serial_seams.hpp"

namespace movra {
namespace {

using platform::testing::kModemDtr;
using platform::testing::kModemRts;
using platform::testing::ScopedModemLines;
using platform::testing::ScopedSerialOpenHook;
using platform::testing::TerminalHolder;

constexpr std::uint32_t kCustomSpeed = 31250;  // no B constant names it

// What the other holder of the port set before the SDK came: the held
// thing, and the modem lines it left up.
enum class Held { CustomSpeed, Exclusivity, ModemLines };

struct Case {
  const char* name;
  Held held;
  unsigned lines;
};

constexpr Case kCases[] = {
    {"a custom speed", Held::CustomSpeed, 0},
    {"an exclusivity another holder set", Held::Exclusivity, 0},
    {"DTR and RTS up", Held::ModemLines, kModemDtr | kModemRts},
    {"DTR up, RTS down", Held::ModemLines, kModemDtr},
};

std::string config_for(const std::string& port) {
  return R"({"devices": [{"type": "glove", "side": "right", "connection": {"kind": "serial", "port": ")" +
         port + R"("}}]})";
}

// The other holder's side of one case: what it set, then whether the port
// is as it left it once the SDK let go.
class OtherHolder {
 public:
  // `exclusive_now` tells, at each opening of the port, whether the holder
  // makes the terminal exclusive at that moment.
  OtherHolder(const Case& c, const std::string& port, std::function<bool()> exclusive_now)
      : case_(c), holder_(port), lines_(c.lines) {
    if (case_.held == Held::CustomSpeed) {
      EXPECT_TRUE(holder_.set_speed(kCustomSpeed));
    }
    if (case_.held == Held::Exclusivity) {
      hook_.emplace([this, exclusive_now = std::move(exclusive_now)](const std::string&) {
        ++opened_;
        if (exclusive_now()) exclusive_set_ += holder_.make_exclusive() ? 1 : 0;
      });
    }
    before_ = holder_.settings_text();
    EXPECT_TRUE(before_);
    EXPECT_EQ(holder_.exclusive(), false);
  }

  [[nodiscard]] unsigned lines() const { return lines_.lines(); }

  void expect_as_left() {
    SCOPED_TRACE(case_.name);
    EXPECT_EQ(holder_.settings_text(), before_);
    EXPECT_EQ(lines_.lines(), case_.lines);
    if (case_.held == Held::Exclusivity) {
      EXPECT_GT(opened_.load(), 0);
      EXPECT_GT(exclusive_set_.load(), 0);
      EXPECT_EQ(holder_.exclusive(), true);
    } else {
      EXPECT_EQ(holder_.exclusive(), false);
    }
  }

 private:
  Case case_;
  TerminalHolder holder_;
  ScopedModemLines lines_;
  std::optional<ScopedSerialOpenHook> hook_;
  std::optional<std::string> before_;
  std::atomic<int> opened_{0};
  std::atomic<int> exclusive_set_{0};
};

// Nothing answers the identity query: the instance is refused, having
// opened and closed the port.
TEST(PortStateTest, ARefusedInstanceLeavesThePortAsItFoundIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::testing::PseudoTerminal silent;
    OtherHolder other(c, silent.port_name(), [] { return true; });
    testing::SerialInstanceRig rig;
    EXPECT_FALSE(rig.run(config_for(silent.port_name())));
    other.expect_as_left();
  }
}

// The glove streams poses to the instance until it closes; the exclusivity
// is set as the instance's own link opens the port, after the identity
// query of the configuration's check has let it go again.
TEST(PortStateTest, APortIsAsItWasFoundAfterASession) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::GloveSimulator sim;
    OtherHolder other(c, sim.port_path(), [&sim] {
      const auto texts = sim.host_texts();
      return std::find(texts.begin(), texts.end(), "id") != texts.end();
    });
    testing::SerialInstanceRig rig;
    rig.add_port(sim.port_path(), "OrvixGlove Max");
    auto running = rig.run(config_for(sim.port_path()));
    ASSERT_TRUE(running) << running.error();
    const std::string source = "glove.OGM-SIM-0001.right";
    auto streaming = rig.stream_poses(source);
    ASSERT_TRUE(streaming) << streaming.error();
    ASSERT_TRUE(rig.until([&] { return rig.poses(source) > 0; }));
    // Held inactive while the link has the port.
    EXPECT_EQ(other.lines(), 0u);
    rig.close();
    other.expect_as_left();
  }
}

}  // namespace
}  // namespace movra
