// The serial endpoint against the simulated glove: its answers, its stream,
// its silence towards a closed port, its faults, and unplug and replug.
#include "glove/serial/testing/glove_simulator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "core/json/reader.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/tests/port_error_class.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::GloveSimulator;
using testing::ReplyFault;

// An upper bound for slow machines; a wait ends as soon as its line or state arrives.
constexpr auto kDeadline = 10s;

using serial_test::class_of;

// Reads lines from an endpoint until one satisfies `wanted` or the deadline
// passes; the lines before it are kept.
class LineReader {
 public:
  // Keeps only a reference, so the endpoint has to outlive the reader.
  explicit LineReader(SerialEndpoint& endpoint) : endpoint_(endpoint) {}

  // Hands out one line per call without its newline. Lines that arrived together stay in the
  // buffer and are served by later calls without another read.
  std::optional<std::string> next(std::chrono::steady_clock::duration deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // With "a\nbc" buffered this returns "a" and keeps "bc" until a later read brings the rest
      // of that line.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Checked only between reads, so a call can overrun its deadline by the length of one
      // endpoint read.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      auto got = endpoint_.read();
      // Only a failed read sets the error text. After a plain time-out error() is whatever it was
      // before, usually empty.
      if (!got) {
        error_ = got.error().message();
        return std::nullopt;
      }
      // An empty optional means the port was idle, so the loop goes round again until the
      // deadline.
      if (*got) buffer_.append((*got)->begin(), (*got)->end());
    }
  }

  // The first line starting with `prefix`.
  std::optional<std::string> find(const std::string& prefix) {
    // Lines that do not match are dropped for good. Each next() starts a new deadline, so a steady
    // stream of other lines can keep this going for longer than kDeadline.
    while (auto line = next()) {
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  const std::string& error() const { return error_; }

 private:
  SerialEndpoint& endpoint_;
  std::string buffer_;
  std::string error_;
};

// The line must bring its own newline. A failed ASSERT leaves only this helper, so the calling
// test carries on after it.
void send(SerialEndpoint& endpoint, const std::string& line) {
  ASSERT_TRUE(endpoint.write(Bytes(line.begin(), line.end())));
}

TEST(GloveSimulator, AnswersTheCommandsAcksBeforeTheFirstPoseAndStreams) {
  GloveSimulator glove;
  SystemSerialEndpoint endpoint(glove.port_path());
  ASSERT_TRUE(endpoint.open());
  ASSERT_TRUE(glove.wait_for_port_open(true, kDeadline));
  LineReader reader(endpoint);

  send(endpoint, "id\n");
  auto id = reader.next();
  ASSERT_TRUE(id) << reader.error();
  const auto info = json::parse(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["type"], "id");
  EXPECT_EQ((*info)["model"], "OrvixGlove Max");
  EXPECT_EQ((*info)["hand"], "right");

  send(endpoint, "imu on\n");
  EXPECT_EQ(reader.next(), R"({"cmd":"imu on","type":"ack"})");
  send(endpoint, "telemetry on\n");
  // Uses next() and not find(), because a pose arriving ahead of the ack has to fail the test.
  EXPECT_EQ(reader.next(), R"({"cmd":"telemetry on","type":"ack"})");
  auto pose = reader.next();
  ASSERT_TRUE(pose);
  EXPECT_TRUE(pose->starts_with(R"({"t":"p","h":"r",)")) << *pose;
  // The IMU was switched on before the stream started, so the first pose must already carry it.
  EXPECT_NE(pose->find("\"imu\":[1,"), std::string::npos) << *pose;

  send(endpoint, "telemetry off\n");
  // Poses sent before the command took effect may still be queued ahead of the ack, so find()
  // skips them.
  EXPECT_TRUE(reader.find(R"({"cmd":"telemetry off","type":"ack"})"));
  // Haptic lines set the motors and are not answered: the next answer is
  // the unknown command's.
  send(endpoint, "haptic f2 40\nhaptic f5 -3\n");
  send(endpoint, "bogus\n");
  EXPECT_EQ(reader.next(),
            R"({"cmd":"bogus","code":"unknown_command","message":"unknown command","type":"error"})");
  // Finger n is stored at index n - 1: f2 sets index 1 to 40 and f5 sets index 4 to -3, with the
  // sign kept. Reading the answer to "bogus" first means the haptic lines sent before it have been
  // handled.
  EXPECT_EQ(glove.haptic_strengths(), (std::array<int, 5>{0, 40, 0, 0, -3}));
  EXPECT_EQ(glove.haptic_lines(), 2u);

  const auto lines = glove.host_lines();
  // id, imu on, telemetry on, telemetry off, two haptic lines and bogus. The haptic pair went out
  // in one write but counts as two lines.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].text, "id");
  EXPECT_EQ(lines[6].text, "bogus");
  EXPECT_LE(lines[0].at, lines[6].at);
}

TEST(GloveSimulator, StaysSilentWhileNoHostHasThePortOpen) {
  GloveSimulator glove;
  {
    // Leaving this block destroys the endpoint and so closes the port, with telemetry still
    // switched on.
    SystemSerialEndpoint endpoint(glove.port_path());
    ASSERT_TRUE(endpoint.open());
    send(endpoint, "telemetry on\n");
    ASSERT_TRUE(glove.wait_for_poses(1, kDeadline));
  }
  ASSERT_TRUE(glove.wait_for_port_open(false, kDeadline));
  // Taken only once the simulator has seen the close, so it can serve as the baseline for the
  // poses sent after reopening.
  const std::uint64_t at_close = glove.poses_sent();
  // Closing the port does not switch telemetry off, which is why the stream resumes below without
  // a new command.
  EXPECT_TRUE(glove.telemetry_on());
  // Reopening finds nothing stale, then the stream again.
  SystemSerialEndpoint endpoint(glove.port_path());
  ASSERT_TRUE(endpoint.open());
  ASSERT_TRUE(glove.wait_for_port_open(true, kDeadline));
  LineReader reader(endpoint);
  auto line = reader.next();
  ASSERT_TRUE(line) << reader.error();
  EXPECT_TRUE(line->starts_with(R"({"t":"p")")) << *line;
  EXPECT_TRUE(glove.wait_for_poses(at_close + 1, kDeadline));
}

TEST(GloveSimulator, ScriptedFaults) {
  GloveSimulator glove(testing::GloveSimulatorOptions{.late_reply_delay = 300ms});
  SystemSerialEndpoint endpoint(glove.port_path());
  ASSERT_TRUE(endpoint.open());
  LineReader reader(endpoint);

  // A wrong reply is a valid answer to another command: "id" gets an ack and "imu on" gets the
  // identity. Only the start of each line is compared.
  const struct {
    ReplyFault fault;
    const char* command;
    std::string expected_prefix;
  } cases[] = {
      {ReplyFault::WrongReply, "id", R"({"cmd":"id","type":"ack"})"},
      {ReplyFault::WrongReply, "imu on", R"({"canonical_sn":)"},
      {ReplyFault::Garbage, "id", "\x01\xfe garbage \xff"},
      {ReplyFault::OverlongLine, "id", R"({"type":"diagnostic","pad":"xxxx)"},
      {ReplyFault::LateReply, "id", R"({"canonical_sn":)"},
  };
  for (const auto& c : cases) {
    // Set before the command goes out and cleared after its answer, so no row carries its fault
    // into the next.
    glove.set_reply_fault(c.fault, c.command);
    send(endpoint, std::string(c.command) + "\n");
    auto line = reader.next();
    ASSERT_TRUE(line) << c.command << ": " << reader.error();
    EXPECT_TRUE(line->starts_with(c.expected_prefix)) << *line;
    glove.set_reply_fault(ReplyFault::None, c.command);
  }

  // No reply at all: the next command's answer is the next line.
  glove.set_reply_fault(ReplyFault::NoReply, "imu off");
  send(endpoint, "imu off\n");
  send(endpoint, "id\n");
  // Silence is shown without waiting for a time-out: if "imu off" had been answered, its ack would
  // come before this identity line.
  auto line = reader.next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"canonical_sn":)")) << *line;

  // A late ack still comes before the first pose.
  glove.set_reply_fault(ReplyFault::LateReply, "telemetry on");
  send(endpoint, "telemetry on\n");
  EXPECT_EQ(reader.next(), R"({"cmd":"telemetry on","type":"ack"})");
  glove.set_bad_frames(true);
  // Counts the finger entries of a pose line, each of which starts with "[true,". A normal pose
  // has five and a bad frame four.
  const auto fingers = [](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = line.find("[true,"); at != std::string::npos; at = line.find("[true,", at + 1)) ++n;
    return n;
  };
  std::optional<std::string> bad;
  // The stream was already running when bad frames were switched on, so poses with five fingers
  // may come first and are skipped. The loop also ends when no line comes, which the check below
  // tells apart.
  while ((bad = reader.find(R"({"t":"p")")) && fingers(*bad) != 4) {
  }
  EXPECT_TRUE(bad) << reader.error();
}

TEST(GloveSimulator, UnplugIsADisconnectAndReplugMayBringAnotherGlove) {
  GloveSimulator glove;
  const std::string path = glove.port_path();
  SystemSerialEndpoint endpoint(path);
  ASSERT_TRUE(endpoint.open());
  glove.unplug();
  // symlink_status looks at the link itself, so a link left dangling would still count as existing
  // and fail here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  auto gone = endpoint.read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(class_of(gone.error()), "DeviceDisconnected") << gone.error().message();
  endpoint.close();

  // Only these three fields differ from the default identity; the path stays the same, so the
  // endpoint meets another glove on its old port.
  testing::SimulatedGloveIdentity left;
  left.canonical_sn = "OGL-SIM-0002";
  left.model = "OrvixGlove Lite";
  left.hand = GloveSide::Left;
  glove.replug(left);
  ASSERT_TRUE(endpoint.open());
  LineReader reader(endpoint);
  send(endpoint, "id\n");
  auto id = reader.next();
  ASSERT_TRUE(id) << reader.error();
  EXPECT_NE(id->find(R"("canonical_sn":"OGL-SIM-0002")"), std::string::npos) << *id;
  EXPECT_NE(id->find(R"("hand":"left")"), std::string::npos) << *id;
}

TEST(GloveSimulator, PoseLinesDecodeAndTheHandCloses) {
  const std::string open = testing::simulated_pose_line(GloveSide::Right, 0.0, 0.0, true);
  const std::string closed = testing::simulated_pose_line(GloveSide::Right, 2.0, 1.0, false);
  // The index finger: straight ahead when open, bent down a quarter turn
  // about x when closed.
  EXPECT_NE(open.find("[true,-20000,90000,0,1000000,0,0,0,0]"), std::string::npos) << open;
  // Position y goes from 90000 to 0 and z from 0 to -90000. The orientation follows as w, x, y, z
  // scaled by 1000000: a quarter turn about x has cos 45° and sin 45° in w and x, both 0.707107.
  EXPECT_NE(closed.find("[true,-20000,0,-90000,707107,707107,0,0,0]"), std::string::npos) << closed;

  const GloveDecoder decoder = GloveDecoder::create("sim", GloveSide::Right);
  for (const std::string& line : {open, closed}) {
    auto decoded = decoder.decode_frame(line);
    ASSERT_TRUE(decoded) << line << decoded.error().message;
    EXPECT_EQ(decoded->payload.finger_names.size(), 5u);
  }
  EXPECT_FALSE(decoder.decode_frame(open).value().imu.absent());
  // The last argument asks for a bad frame, the kind the simulator streams with too few fingers.
  auto refused = decoder.decode_frame(testing::simulated_pose_line(GloveSide::Right, 0.0, 0.0, false, true));
  ASSERT_FALSE(refused);
  // The decoder remembers why it last refused a line, so this is read right after the refusal.
  EXPECT_EQ(decoder.last_failure_reason(), "finger_count_mismatch");
}

}  // namespace
}  // namespace movra
