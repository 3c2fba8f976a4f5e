#pragma once
// A directly attached glove, simulated on a pseudo-terminal for the endpoint,
// link and discovery tests and for manual runs (tools/glove_sim).
//
// One thread owns the device side. The port is reached through a stable
// symbolic link, so an unplug (the device side closed, the link removed) and
// a replug (a new terminal renamed over the link, perhaps with another
// identity) look like a USB glove coming and going. The glove answers "id",
// "telemetry on/off", "imu on/off", the factory calibration commands
// ("factory begin", "factory ticket <T> <S>", each chunk of the upload
// "factory data ticket|signature <offset> <base64>", "factory commit",
// "factory status", "factory exit") with its JSON lines, takes the haptic
// lines ("haptic f<N> <strength>") without an answer,
// streams pose lines of a hand that slowly opens and closes while telemetry
// is on, and stays silent while no program has the port open. Faults can be scripted per
// command. Every line the host sends is logged with its time.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glove/payload/payload.hpp"

namespace movra::testing {

struct SimulatedGloveIdentity {
  std::string canonical_sn = "OGM-SIM-0001";
  std::string device_type = "glove";
  std::string model = "OrvixGlove Max";
  std::string firmware_version = "1.4.2";
  GloveSide hand = GloveSide::Right;
  std::string hand_source = "factory";
};

// What the glove does instead of a correct, prompt answer.
enum class ReplyFault : std::uint8_t {
  None,
  NoReply,       // the command is logged and carried out, nothing is sent
  Ignore,        // the command is logged, neither carried out nor answered
  LateReply,     // the right answer, after the late-reply delay
  WrongReply,    // an answer of the wrong kind ("id" gets an ack, an ack names another command)
  Garbage,       // bytes that are neither a JSON line nor a frame
  OverlongLine,  // a '{' line longer than any line a host accepts (5000 bytes)
};

struct GloveSimulatorOptions {
  // Where the port appears. Empty: a fresh folder's "glove" link.
  std::filesystem::path link_path{};
  SimulatedGloveIdentity identity{};
  double pose_rate_hz = 100.0;  // clamped to 60..1000
  std::chrono::milliseconds late_reply_delay{1500};
  // A faulty glove that acknowledges "telemetry off" and then streams pose
  // lines back to back, as fast as the port takes them, until unplugged.
  bool flood_after_telemetry_off = false;
  // Called on the simulator's thread with each logged host line; it must not
  // call unplug() or replug(), which wait for that thread.
  std::function<void(const std::string& line)> on_host_line{};
};

struct HostLine {
  std::chrono::steady_clock::time_point at;
  std::string text;  // without the line feed
};

class GloveSimulator {
 public:
  // Throws std::runtime_error when no pseudo-terminal or link can be made.
  explicit GloveSimulator(GloveSimulatorOptions options = {});
  ~GloveSimulator();
  GloveSimulator(const GloveSimulator&) = delete;
  GloveSimulator& operator=(const GloveSimulator&) = delete;

  // The stable port path (the link).
  [[nodiscard]] std::string port_path() const;
  // What a pose line's "ts" counts from: a line with "ts" t was written at
  // started_at() + t seconds.
  [[nodiscard]] std::chrono::steady_clock::time_point started_at() const;

  // The fault for one command's wire name, or for every command when
  // `command` is empty. A command's own fault wins over the general one.
  void set_reply_fault(ReplyFault fault, const std::string& command = {});
  // Every later host line that starts with `prefix` is answered with `line`
  // (a whole line, with its line feed) instead of the glove's own answer;
  // such a line leaves the glove's factory calibration mode as it is.
  void set_answer(const std::string& prefix, std::string line);
  // The glove answers lines starting with `prefix` itself again.
  void clear_answer(const std::string& prefix);
  // Entered by an accepted "factory commit", left by "factory exit".
  [[nodiscard]] bool factory_calibration_active() const;
  // Pose lines the decoder refuses (four fingers instead of five).
  void set_bad_frames(bool bad);
  void set_pose_rate(double hz);
  // Bytes written to the port as they are, while a host has it open.
  void send_raw(std::string bytes);

  // Closes the device side and removes the link.
  void unplug();
  // A new terminal behind the same link; a new identity when given.
  void replug(std::optional<SimulatedGloveIdentity> identity = std::nullopt);

  [[nodiscard]] std::vector<HostLine> host_lines() const;
  // The texts of the host lines, in the order the glove read them.
  [[nodiscard]] std::vector<std::string> host_texts() const;
  [[nodiscard]] std::uint64_t poses_sent() const;
  [[nodiscard]] bool telemetry_on() const;
  [[nodiscard]] bool imu_on() const;
  // The strength of each finger (thumb first) as the last "haptic f<N> <v>"
  // lines set it; a glove answers none of them.
  [[nodiscard]] std::array<int, 5> haptic_strengths() const;
  [[nodiscard]] std::uint64_t haptic_lines() const;

  // Wait for an event with a generous deadline; false when it did not come.
  bool wait_for_host_line(const std::string& text, std::chrono::milliseconds deadline);
  bool wait_for_poses(std::uint64_t count, std::chrono::milliseconds deadline);
  bool wait_for_port_open(bool open, std::chrono::milliseconds deadline);

 private:
  struct State;
  void run();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// One pose line ({"t":"p",...}, with the line feed) of a hand whose fingers
// are bent by `closure` (0 open .. 1 fist), as the simulator streams it.
[[nodiscard]] std::string simulated_pose_line(GloveSide hand, double seconds, double closure, bool with_imu,
                                              bool bad_frame = false);
// The "id" answer line of an identity.
[[nodiscard]] std::string simulated_id_line(const SimulatedGloveIdentity& identity);

}  // namespace movra::testing
