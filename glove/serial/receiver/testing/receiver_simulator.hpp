#pragma once
// A receiver dongle on a pseudo-terminal, so the receiver link, its probe and
// discovery can be tested against the real serial layer without USB. It
// answers the seven receiver commands with well-formed replies that echo the
// request's code and sequence, streams HighRateSnapshot notifications for
// each route whose stream is on, and lets a test script the faults a real
// dongle shows: peers leaving and returning, replies that are missing, late,
// doubled or wrong, bad notifications, garbage, unplug and replug with
// another serial number.
//
// One thread owns the device side. Every public function is thread-safe;
// scripted faults take effect on that thread in the order they were given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glove/common/bytes.hpp"
#include "glove/payload/payload.hpp"
#include "glove/zorp/frame.hpp"

namespace movra::platform::testing {
class PseudoTerminal;
}

namespace movra::testing {

// One glove slot of the simulated receiver and the glove paired on it.
struct SimulatedRoute {
  std::string name;  // 1 to 16 ASCII bytes without a comma
  GloveSide side = GloveSide::Right;
  std::uint8_t stream_id = 1;
  bool peer_present = true;
};

struct ReceiverSimulatorOptions {
  std::string serial_number = "MOVRARECV0000001";  // 16 Base62 characters
  std::vector<SimulatedRoute> routes;
  bool passthrough_enabled = false;
  std::uint8_t decode_mode = 0;
  // Snapshots per second of each streaming route.
  double snapshot_rate_hz = 200.0;
  // A stable name for the port: a symbolic link to the current
  // pseudo-terminal, moved to the new one on replug. Empty: the port is the
  // pseudo-terminal itself, and a replug gives it another name.
  std::filesystem::path link_path;
};

// What to do to a reply instead of sending it once, as built.
struct ReceiverReplyFault {
  enum class Kind : std::uint8_t {
    Drop,            // never sent
    Duplicate,       // sent twice in one write
    Late,            // held back, sent just before the reply to the next request
    WrongSequence,   // sent with the sequence plus one
    WrongCode,       // sent with the code plus one
    ReplacePayload,  // sent with `payload` instead of the built one
    WithNotify,      // sent in one write with a snapshot of the route's side
  };
  Kind kind = Kind::Drop;
  Bytes payload;  // ReplacePayload only
};

// The 80-byte snapshot a simulated glove of `side` sends as its `sequence`-th:
// all five fingers valid, unit quaternions, positions that move with the
// sequence.
[[nodiscard]] Bytes simulated_snapshot_payload(GloveSide side, std::uint32_t sequence);

class ReceiverSimulator {
 public:
  // Throws std::runtime_error when no pseudo-terminal (or link) can be made.
  explicit ReceiverSimulator(ReceiverSimulatorOptions options);
  ~ReceiverSimulator();
  ReceiverSimulator(const ReceiverSimulator&) = delete;
  ReceiverSimulator& operator=(const ReceiverSimulator&) = delete;

  // The name the host opens: the link when there is one, else the current
  // pseudo-terminal.
  [[nodiscard]] std::string port_path() const;

  // --- Scripting ---
  // The next reply to `code` gets this fault (faults of one code are used in
  // the order given, one per reply); `payload` is for ReplacePayload.
  void add_reply_fault(std::uint8_t code, ReceiverReplyFault::Kind kind, Bytes payload = {});
  // Every reply to `code` carries this status byte (0 again to clear).
  void set_reply_status(std::uint8_t code, std::uint8_t status);
  // The glove of `route` goes away (its snapshots stop, its queries report
  // no hand) or comes back (its stream stays off until it is enabled again).
  void set_peer_present(const std::string& route, bool present);
  // Turns a route's stream on or off as GloveStreamControl would.
  void set_streaming(const std::string& route, bool on);
  // Writes these bytes as they are (garbage, hand-made frames).
  void send_raw(Bytes bytes);
  // A Notify frame: class 0x03 with any channel, code and payload.
  void send_notify(std::uint8_t channel, std::uint8_t code, Bytes payload);
  // Closes the device side: the host's reads end. Waits until done.
  void unplug();
  // A fresh pseudo-terminal (behind the same link, if any), optionally with
  // another serial number; routes keep their peers, every stream is off.
  // Waits until done.
  void replug(std::optional<std::string> serial_number = std::nullopt);

  // --- Observation ---
  // Every request frame the host sent, in order.
  [[nodiscard]] std::vector<ZorpFrame> requests() const;
  // Waits until at least `count` requests arrived; false after `deadline`.
  bool wait_for_requests(std::size_t count, std::chrono::steady_clock::duration deadline) const;
  // Snapshots of `route` written so far (not those skipped for a full port).
  [[nodiscard]] std::uint64_t snapshots_sent(const std::string& route) const;
  // Waits until `route` has sent at least `count` snapshots.
  bool wait_for_snapshots(const std::string& route, std::uint64_t count,
                          std::chrono::steady_clock::duration deadline) const;
  // Whether the route's stream is on.
  [[nodiscard]] bool streaming(const std::string& route) const;

 private:
  struct RouteState {
    SimulatedRoute route;
    bool streaming = false;
    std::chrono::steady_clock::time_point stream_start{};
    std::uint64_t due_index = 0;  // snapshots due so far since stream_start
    std::uint32_t stream_sequence = 0;
    std::uint64_t sent = 0;
  };
  enum class DeviceAction : std::uint8_t { None, Unplug, Replug };

  void run();
  void handle_request(const ZorpFrame& request, Bytes& out);
  [[nodiscard]] Bytes build_reply_payload(const ZorpFrame& request);
  [[nodiscard]] Bytes next_snapshot_frame(RouteState& state);
  void stream_due_snapshots(Bytes& out, std::chrono::steady_clock::time_point now);
  [[nodiscard]] RouteState* find_route(const std::string& name);
  [[nodiscard]] const RouteState* find_route(const std::string& name) const;
  void make_device();

  ReceiverSimulatorOptions options_;
  std::unique_ptr<platform::testing::PseudoTerminal> device_;  // simulator thread only, after start

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string serial_number_;
  std::string port_name_;
  bool passthrough_enabled_ = false;
  std::vector<RouteState> routes_;
  std::map<std::uint8_t, std::vector<ReceiverReplyFault>> faults_;
  std::map<std::uint8_t, std::uint8_t> statuses_;
  std::vector<Bytes> injected_;
  std::vector<ZorpFrame> requests_;
  std::optional<Bytes> held_reply_;
  DeviceAction action_ = DeviceAction::None;
  std::optional<std::string> replug_serial_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace movra::testing
