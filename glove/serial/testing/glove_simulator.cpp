// The simulated glove's thread, its answers and its pose lines.
#include "glove/serial/testing/glove_simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <system_error>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "platform/testing/pseudo_terminal.hpp"

namespace movra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::PortHold;
using platform::testing::PseudoTerminal;

// How long the thread looks at the port before it looks at its requests.
constexpr std::chrono::milliseconds kRequestPoll{5};
// Counts the padding alone; the JSON text around it makes the sent line longer still.
constexpr std::size_t kOverlongLineBytes = 5000;

// What a command does to a stream, decided while its reply is built and applied before or after
// the reply is sent. Keep leaves the stream as it is.
enum class Switch : std::uint8_t { Keep, On, Off };

std::string line_of(const json::Value& value) { return json::to_compact(value) + "\n"; }

std::string ack_line(const std::string& command) {
  return line_of(json::Value(json::Object{{"type", "ack"}, {"cmd", command}}));
}

// create_directory returns false without an error when the name is taken, so a clash just draws
// another number. The folder returned is therefore one this call made, and the destructor may
// delete it whole.
std::filesystem::path fresh_folder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto folder = base / ("movra-glove-sim-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder;
  }
  throw std::runtime_error("cannot make a folder for the simulated glove's port");
}

// "haptic f<N> <strength>": the finger (1..5) and the strength.
std::optional<std::pair<int, int>> haptic_of(const std::string& text) {
  int finger = 0;
  int strength = 0;
  char end = 0;
  // The trailing %c catches leftovers: "haptic f2 80" converts two fields and passes, "haptic f2
  // 80x" converts three and "haptic f2" one, and both are refused. The strength is not range
  // checked.
  if (std::sscanf(text.c_str(), "haptic f%d %d%c", &finger, &strength, &end) != 2) return std::nullopt;
  if (finger < 1 || finger > 5) return std::nullopt;
  return std::pair{finger, strength};
}

// Fixed notation with a set number of decimals, so 1.5 with 6 decimals gives "1.500000" and never
// an exponent.
std::string number(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

}  // namespace

std::string simulated_id_line(const SimulatedGloveIdentity& identity) {
  return line_of(json::Value(json::Object{{"type", "id"},
                                          {"canonical_sn", identity.canonical_sn},
                                          {"device_type", identity.device_type},
                                          {"model", identity.model},
                                          {"fw_version", identity.firmware_version},
                                          {"hand", std::string(to_text(identity.hand))},
                                          {"hand_source", identity.hand_source}}));
}

// Depends on its arguments alone, so a test can rebuild a line the simulator would send. A closure
// outside 0..1 is clamped rather than refused.
std::string simulated_pose_line(GloveSide hand, double seconds, double closure, bool with_imu,
                                bool bad_frame) {
  closure = std::clamp(closure, 0.0, 1.0);
  std::string line = R"({"t":"p","h":")";
  line += hand == GloveSide::Left ? "l" : "r";
  line += R"(","ts":)" + number(seconds, 6) + R"(,"fsq":[)";
  const int fingers = bad_frame ? 4 : 5;
  for (int finger = 0; finger < fingers; ++finger) {
    // Fingertips in micrometres; each finger bends about x, the thumb less.
    const double bend = closure * (finger == 0 ? 0.5 : 1.0) * std::numbers::pi / 2.0;
    const double spread = (finger - 2) * 20000.0;
    const double reach = finger == 0 ? 60000.0 : 90000.0;
    // The left hand mirrors the right by negating x. On a right hand at closure 1, finger 1 bends
    // by pi/2 and gives x -20000, y 0, z -90000.
    const long x = std::lround(hand == GloveSide::Left ? -spread : spread);
    const long y = std::lround(reach * std::cos(bend));
    const long z = std::lround(-reach * std::sin(bend));
    // The rotation is a quaternion about x, which takes half the bend angle, scaled by a million.
    // A bend of pi/2 gives 707107 for both w and qx.
    const long w = std::lround(std::cos(bend / 2.0) * 1e6);
    const long qx = std::lround(std::sin(bend / 2.0) * 1e6);
    if (finger > 0) line += ",";
    line += "[true," + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + "," +
            std::to_string(w) + "," + std::to_string(qx) + ",0,0,0]";
  }
  line += "]";
  if (with_imu) {
    // Swings between -200 and 200 with the timestamp, so the IMU values change from line to line.
    const long gyro = std::lround(std::sin(seconds) * 200.0);
    line += ",\"imu\":[1," + std::to_string(gyro) + ",0,0,0,0,16384]";
  }
  line += "}\n";
  return line;
}

// Shared by the simulator's thread and its callers. The mutex guards what changes after
// construction; link, own_folder and started are set before the thread starts and are read without
// it. One condition variable serves every wait, so a change someone may wait for must be followed
// by notify_all.
struct GloveSimulator::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  GloveSimulatorOptions options;
  std::filesystem::path link;
  std::optional<std::filesystem::path> own_folder;
  Clock::time_point started = Clock::now();

  // Requests the thread carries out, numbered so that callers wait for theirs.
  struct Request {
    // False by default, so an empty Request is an unplug.
    bool replug = false;
    std::optional<SimulatedGloveIdentity> identity;
  };
  std::vector<Request> requests;
  // Ticket counters: a caller takes the raised requested as its number and waits until done
  // reaches it.
  std::uint64_t requested = 0;
  std::uint64_t done = 0;
  bool stop = false;

  std::map<std::string, ReplyFault> command_faults;
  // Host lines starting with a key get the value as their answer.
  std::map<std::string, std::string> answer_overrides;
  bool factory_active = false;
  std::string factory_last_result = "none";
  ReplyFault fault = ReplyFault::None;
  bool bad_frames = false;
  double rate_hz = 100.0;
  std::string raw;

  std::vector<HostLine> lines;
  std::uint64_t poses = 0;
  bool telemetry = false;
  bool imu = false;
  bool flooding = false;
  std::array<int, 5> haptics{};
  std::uint64_t haptic_lines = 0;
  bool port_open = false;
  bool plugged = true;

  // The key is compared with the whole host line, not with a prefix, so a fault for a command with
  // arguments needs the full text of that line.
  ReplyFault fault_for(const std::string& command) const {
    const auto found = command_faults.find(command);
    return found != command_faults.end() ? found->second : fault;
  }
};

GloveSimulator::GloveSimulator(GloveSimulatorOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // The range also keeps the period 1/rate finite in run().
  s.rate_hz = std::clamp(s.options.pose_rate_hz, 60.0, 1000.0);
  if (s.options.link_path.empty()) {
    s.own_folder = fresh_folder();
    s.link = *s.own_folder / "glove";
  } else {
    s.link = s.options.link_path;
  }
  // The thread must run before replug() is called, because replug() blocks until the thread has
  // carried the request out. The link path must be set by then as well.
  thread_ = std::thread([this] { run(); });
  // The first terminal is made on the thread like every replug.
  replug();
  // replug() returns even when no terminal could be made, so success is read from the plugged
  // flag.
  bool plugged = false;
  {
    std::lock_guard lock(s.mutex);
    plugged = s.plugged;
  }
  // The destructor does not run when a constructor throws, and destroying a joinable std::thread
  // ends the program. The thread is therefore stopped and joined before the throw.
  if (!plugged) {
    {
      std::lock_guard lock(s.mutex);
      s.stop = true;
    }
    s.changed.notify_all();
    thread_.join();
    throw std::runtime_error("cannot make the simulated glove's port at " + s.link.string());
  }
}

GloveSimulator::~GloveSimulator() {
  // The link goes before the thread closes the terminal (see carry_out).
  std::error_code ignored;
  {
    std::lock_guard lock(state_->mutex);
    std::filesystem::remove(state_->link, ignored);
    state_->stop = true;
  }
  state_->changed.notify_all();
  thread_.join();
  // Only after the join, since a replug still being carried out could otherwise put a link into
  // the folder while it is being deleted. A link path given by the caller has no own_folder, and
  // its folder stays.
  if (state_->own_folder) std::filesystem::remove_all(*state_->own_folder, ignored);
}

std::string GloveSimulator::port_path() const { return state_->link.string(); }

std::chrono::steady_clock::time_point GloveSimulator::started_at() const { return state_->started; }

void GloveSimulator::set_answer(const std::string& prefix, std::string line) {
  std::lock_guard lock(state_->mutex);
  state_->answer_overrides[prefix] = std::move(line);
}

void GloveSimulator::clear_answer(const std::string& prefix) {
  std::lock_guard lock(state_->mutex);
  state_->answer_overrides.erase(prefix);
}

bool GloveSimulator::factory_calibration_active() const {
  std::lock_guard lock(state_->mutex);
  return state_->factory_active;
}

void GloveSimulator::set_reply_fault(ReplyFault fault, const std::string& command) {
  std::lock_guard lock(state_->mutex);
  // A command set to ReplyFault::None keeps its entry, which shields that command from a general
  // fault set earlier or later.
  if (command.empty()) {
    state_->fault = fault;
  } else {
    state_->command_faults[command] = fault;
  }
}

void GloveSimulator::set_bad_frames(bool bad) {
  std::lock_guard lock(state_->mutex);
  state_->bad_frames = bad;
}

void GloveSimulator::set_pose_rate(double hz) {
  std::lock_guard lock(state_->mutex);
  // The thread reads the rate once per round, so a new rate applies from the next round without a
  // replug.
  state_->rate_hz = std::clamp(hz, 60.0, 1000.0);
}

void GloveSimulator::send_raw(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // Calls made before the thread picks the bytes up are joined in call order and sent together.
  state_->raw += bytes;
}

void GloveSimulator::unplug() {
  std::unique_lock lock(state_->mutex);
  state_->requests.push_back(State::Request{});
  // Queued and numbered under one lock, so ticket order is queue order. With three requests made
  // before, this one is 4 and the wait ends once done is 4 or more.
  const std::uint64_t mine = ++state_->requested;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->done >= mine; });
}

void GloveSimulator::replug(std::optional<SimulatedGloveIdentity> identity) {
  std::unique_lock lock(state_->mutex);
  // Also works while plugged: the old terminal is closed first, then the new one takes its place.
  state_->requests.push_back(State::Request{true, std::move(identity)});
  const std::uint64_t mine = ++state_->requested;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->done >= mine; });
}

std::vector<HostLine> GloveSimulator::host_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> GloveSimulator::host_texts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> texts;
  texts.reserve(state_->lines.size());
  for (const auto& line : state_->lines) texts.push_back(line.text);
  return texts;
}

std::uint64_t GloveSimulator::poses_sent() const {
  std::lock_guard lock(state_->mutex);
  // Counts lines handed to the port, including those a host that stopped reading never took in
  // full.
  return state_->poses;
}

bool GloveSimulator::telemetry_on() const {
  std::lock_guard lock(state_->mutex);
  return state_->telemetry;
}

bool GloveSimulator::imu_on() const {
  std::lock_guard lock(state_->mutex);
  return state_->imu;
}

std::array<int, 5> GloveSimulator::haptic_strengths() const {
  std::lock_guard lock(state_->mutex);
  return state_->haptics;
}

std::uint64_t GloveSimulator::haptic_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->haptic_lines;
}

bool GloveSimulator::wait_for_host_line(const std::string& text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // The log is never emptied, so a line received before this call satisfies the wait at once. The
  // text must match exactly, without its line ending.
  return state_->changed.wait_for(lock, deadline, [&] {
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const HostLine& line) { return line.text == text; });
  });
}

bool GloveSimulator::wait_for_poses(std::uint64_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // The count is a total since construction; to wait for ten more poses, pass poses_sent() + 10.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->poses >= count; });
}

bool GloveSimulator::wait_for_port_open(bool open, std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // Tells what the thread saw when it last looked; a close and reopen between two looks goes
  // unnoticed.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->port_open == open; });
}

// Each round handles requests, then the port's state, raw bytes, late replies, poses and at last
// host input. Shared state is copied out or updated under short locks, and the port is written and
// read without the mutex, so a slow host does not block callers. The variables declared here
// belong to this thread alone and need no lock.
void GloveSimulator::run() {
  State& s = *state_;
  std::unique_ptr<PseudoTerminal> pty;
  std::string partial;                                          // host bytes after the last line feed
  std::vector<std::pair<Clock::time_point, std::string>> late;  // replies not yet due
  bool stream_after_late_ack = false;
  Clock::time_point next_pose = Clock::now();

  // Everything, or as much as the port takes within a bounded wait: a host
  // that stopped reading must not stall the glove.
  const auto send = [&pty](const std::string& bytes) {
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    while (!rest.empty() && pty) {
      // A write may take only part of the bytes, so the loop goes on with the rest. An error, or
      // 100 ms without progress, drops what is left.
      const auto written = pty->write_device(rest, std::chrono::milliseconds(100));
      if (!written || *written == 0) return;
      rest = rest.subspan(*written);
    }
  };

  const auto carry_out = [&](State::Request& request) {
    std::error_code ignored;
    // The link goes before the terminal: once closed, the terminal's number
    // may name another program's port, which a host retrying this path must
    // never open.
    std::filesystem::remove(s.link, ignored);
    pty.reset();
    // A half line or a pending reply belongs to the old connection; kept, it would be glued to the
    // next host's first command or sent to a host that never asked.
    partial.clear();
    late.clear();
    if (!request.replug) return;
    pty = std::make_unique<PseudoTerminal>(PortHold::Released);
    // A new link renamed over the old path, so the path never names nothing
    // half-made.
    const std::filesystem::path fresh = s.link.string() + ".new";
    // A leftover from an interrupted attempt would make create_symlink fail. The temporary name
    // lies beside the link because a rename replaces its target in one step only within one file
    // system.
    std::filesystem::remove(fresh, ignored);
    std::filesystem::create_symlink(pty->port_name(), fresh);
    std::filesystem::rename(fresh, s.link);
  };

  for (;;) {
    std::vector<State::Request> requests;
    std::string raw;
    double rate = 0;
    {
      std::unique_lock lock(s.mutex);
      if (s.stop) return;
      // Takes the whole batch at once, so requests arriving while this one is carried out wait for
      // the next round.
      requests.swap(s.requests);
      rate = s.rate_hz;
      if (s.port_open) raw.swap(s.raw);
    }
    if (!requests.empty()) {
      std::optional<SimulatedGloveIdentity> identity;
      bool plugged = static_cast<bool>(pty);
      for (auto& request : requests) {
        // A failure must not leave the thread, which would end the program. The request still
        // counts as done, and its caller finds the port missing.
        try {
          carry_out(request);
        } catch (const std::exception&) {
          pty.reset();  // the test sees the port missing
        }
        plugged = static_cast<bool>(pty);
        if (request.identity) identity = std::move(request.identity);
      }
      std::lock_guard lock(s.mutex);
      // Everything is published under one lock before the waiters wake, so a returning unplug() or
      // replug() already sees the new state. When a batch holds several identities, the last one
      // wins.
      if (identity) s.options.identity = std::move(*identity);
      s.flooding = false;
      s.plugged = plugged;
      s.port_open = false;
      s.done += requests.size();
      s.changed.notify_all();
      continue;
    }
    if (!pty || !pty->port_open()) {
      std::unique_lock lock(s.mutex);
      if (s.port_open) {
        s.port_open = false;
        s.changed.notify_all();
      }
      partial.clear();
      // Opening a port from outside notifies nobody, so the wait times out to look again. A stop
      // or a request ends it early.
      s.changed.wait_for(lock, kRequestPoll, [&] { return s.stop || !s.requests.empty(); });
      continue;
    }
    {
      std::lock_guard lock(s.mutex);
      if (!s.port_open) {
        s.port_open = true;
        s.changed.notify_all();
      }
    }
    if (!raw.empty()) send(raw);

    const auto now = Clock::now();
    for (auto it = late.begin(); it != late.end();) {
      if (it->first > now) {
        // Replies not yet due stay queued; those that are due go out in the order they were
        // queued.
        ++it;
        continue;
      }
      send(it->second);
      it = late.erase(it);
      // Telemetry was held back when its ack was queued. The pose clock starts from now, so the
      // delay does not turn into a burst of overdue poses.
      if (stream_after_late_ack) {
        stream_after_late_ack = false;
        std::lock_guard lock(s.mutex);
        s.telemetry = true;
        next_pose = now;
      }
    }

    bool telemetry = false, imu = false, bad = false, flooding = false;
    GloveSide hand = GloveSide::Right;
    {
      std::lock_guard lock(s.mutex);
      telemetry = s.telemetry;
      imu = s.imu;
      bad = s.bad_frames;
      flooding = s.flooding;
      hand = s.options.identity.hand;
    }
    // Runs beside the regular stream, with 32 lines sharing one timestamp in each burst. The zero
    // read wait further down keeps the bursts back to back while commands are still read.
    if (flooding) {
      const double seconds = std::chrono::duration<double>(now - s.started).count();
      std::string burst;
      for (int i = 0; i < 32; ++i) burst += simulated_pose_line(hand, seconds, 0.5, imu, bad);
      send(burst);
      std::lock_guard lock(s.mutex);
      s.poses += 32;
      s.changed.notify_all();
    }
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    if (telemetry && now >= next_pose) {
      const double seconds = std::chrono::duration<double>(now - s.started).count();
      // A full open-and-close takes four seconds.
      const double closure = (1.0 - std::cos(2.0 * std::numbers::pi * seconds / 4.0)) / 2.0;
      send(simulated_pose_line(hand, seconds, closure, imu, bad));
      // Stepping from the last deadline rather than from now keeps small delays from adding up. At
      // 100 Hz, a pose 30 ms late is caught up over the next rounds; one 80 ms late is still 70 ms
      // behind after the step, over the 50 ms limit, so the schedule restarts.
      next_pose += period;
      if (now - next_pose > 5 * period) next_pose = now + period;
      std::lock_guard lock(s.mutex);
      ++s.poses;
      s.changed.notify_all();
    }

    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestPoll);
    bool sleep_to_pose = false;
    if (flooding) {
      wait = std::chrono::milliseconds(0);
    } else if (telemetry) {
      // The read waits whole milliseconds; what is left of the time to the
      // pose's deadline is slept, not spun (a 1000 Hz glove would otherwise
      // poll its port without pause).
      const auto until_pose = std::chrono::duration_cast<std::chrono::milliseconds>(next_pose - Clock::now());
      // With 2.6 ms left, the read waits 2 ms and the sleep covers the rest. With 7.4 ms left, the
      // read waits the full 5 ms and no sleep follows, so requests are still looked at in time.
      wait = std::clamp(until_pose, std::chrono::milliseconds(0), wait);
      sleep_to_pose = wait < kRequestPoll;
    }
    std::array<std::uint8_t, 512> buffer{};
    const auto got = pty->read_device(buffer, wait);
    if (got && *got == 0 && sleep_to_pose) std::this_thread::sleep_until(next_pose);
    // A timeout and a read error both start a new round, where the port's state is checked again.
    if (!got || *got == 0) continue;
    partial.append(reinterpret_cast<const char*>(buffer.data()), *got);

    // One read may hold several commands or part of one: "id\nimu o" handles "id" and keeps "imu
    // o" until the rest arrives.
    for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      std::string text = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      ReplyFault fault = ReplyFault::None;
      std::optional<std::string> answer_override;
      bool factory_active = false;
      std::string factory_last_result;
      SimulatedGloveIdentity identity;
      std::function<void(const std::string&)> observer;
      {
        std::lock_guard lock(s.mutex);
        // Logged before any fault or override is applied, so even ignored and empty lines show up.
        // Waiters are notified after the calibration mode is updated under the same lock, so a
        // test woken by "factory commit" sees the new mode.
        s.lines.push_back(HostLine{Clock::now(), text});
        fault = s.fault_for(text);
        for (const auto& [prefix, answer] : s.answer_overrides) {
          // No break on purpose or need: the map is sorted, so a longer matching prefix comes
          // later and wins. With "factory" and "factory status" both set, the line "factory
          // status" gets the second answer.
          if (text.starts_with(prefix)) answer_override = answer;
        }
        if (!answer_override && fault != ReplyFault::Ignore) {
          // The glove's factory calibration mode: entered by an accepted
          // commit, left by an exit.
          if (text == "factory commit") {
            s.factory_active = true;
            s.factory_last_result = "authorized";
          } else if (text == "factory exit") {
            s.factory_active = false;
            s.factory_last_result = "exited";
          }
        }
        factory_active = s.factory_active;
        factory_last_result = s.factory_last_result;
        identity = s.options.identity;
        observer = s.options.on_host_line;
        s.changed.notify_all();
      }
      // Called without the mutex, so the callback may use the simulator's getters. It runs before
      // the reply is sent and delays it for as long as it takes.
      if (observer) observer(text);
      if (fault == ReplyFault::Ignore) continue;

      std::string reply;
      Switch telemetry_to = Switch::Keep;
      Switch imu_to = Switch::Keep;
      auto factory_ok = [](const std::string& command, std::optional<std::string> code = std::nullopt) {
        json::Object answer{{"type", "factory"}, {"cmd", command}, {"ok", 1}};
        if (code) answer.emplace("code", *code);
        return line_of(json::Value(std::move(answer)));
      };
      // An override replaces the command's effect as well as its answer: an overridden "telemetry
      // on" starts no stream, and an overridden haptic line sets no strength.
      if (answer_override) {
        reply = *answer_override;
      } else if (text == "id") {
        reply = simulated_id_line(identity);
      } else if (text == "telemetry on" || text == "telemetry off") {
        telemetry_to = text == "telemetry on" ? Switch::On : Switch::Off;
        reply = ack_line(text);
      } else if (text == "imu on" || text == "imu off") {
        imu_to = text == "imu on" ? Switch::On : Switch::Off;
        reply = ack_line(text);
      } else if (text.starts_with("factory data ticket ") || text.starts_with("factory data signature ")) {
        // One chunk of a factory ticket or signature upload.
        reply = factory_ok("factory data");
      } else if (text == "factory begin" || text == "factory exit" || text.starts_with("factory ticket ")) {
        // The answer to a ticket names the bare command without its arguments, while begin and
        // exit are echoed as received.
        reply = factory_ok(text.starts_with("factory ticket ") ? "factory ticket" : text);
      } else if (text == "factory commit") {
        reply = factory_ok(text, "OK");
      } else if (text == "factory status") {
        reply = line_of(json::Value(json::Object{{"type", "factory"},
                                                 {"cmd", "factory status"},
                                                 {"active", factory_active ? 1 : 0},
                                                 {"last_result", factory_last_result}}));
      } else if (text.empty()) {
        // Empty and haptic lines leave before the fault switch, so faults such as Garbage draw no
        // answer to them.
        continue;
      } else if (auto haptic = haptic_of(text)) {
        // A glove takes its motors' strengths without an answer.
        std::lock_guard lock(s.mutex);
        // Finger 1 lands at index 0; haptic_of has already refused numbers outside 1..5.
        s.haptics[static_cast<std::size_t>(haptic->first - 1)] = haptic->second;
        ++s.haptic_lines;
        s.changed.notify_all();
        continue;
      } else {
        reply = line_of(json::Value(json::Object{
            {"type", "error"}, {"cmd", text}, {"code", "unknown_command"}, {"message", "unknown command"}}));
      }
      // Faults change what is sent, not what is done: with NoReply, "imu on" still switches the
      // IMU on.
      switch (fault) {
        case ReplyFault::None:
          break;
        case ReplyFault::NoReply:
          reply.clear();
          break;
        case ReplyFault::Ignore:  // left above
          break;
        case ReplyFault::LateReply:
          // Only switching telemetry on is postponed with the reply; switching it off, or changing
          // the IMU, still happens in this round. The moved-from string is cleared because its
          // content is unspecified and it must not be sent now.
          late.emplace_back(Clock::now() + s.options.late_reply_delay, std::move(reply));
          reply.clear();
          // The ack still comes before the first pose.
          if (telemetry_to == Switch::On) {
            stream_after_late_ack = true;
            telemetry_to = Switch::Keep;
          }
          break;
        case ReplyFault::WrongReply:
          // Each command other than "id" gets the identity line.
          reply = text == "id" ? ack_line("id") : simulated_id_line(identity);
          break;
        case ReplyFault::Garbage:
          reply = "\x01\xfe garbage \xff\n";
          break;
        case ReplyFault::OverlongLine:
          reply = "{\"type\":\"diagnostic\",\"pad\":\"" + std::string(kOverlongLineBytes, 'x') + "\"}\n";
          break;
      }
      // Switching off takes effect before the ack, switching on after it.
      if (telemetry_to == Switch::Off || imu_to == Switch::Off) {
        std::lock_guard lock(s.mutex);
        // The telemetry flag stays on in this case and the ack is still sent. The next unplug or
        // replug ends the flood.
        if (telemetry_to == Switch::Off && s.options.flood_after_telemetry_off) {
          s.flooding = true;
        } else if (telemetry_to == Switch::Off) {
          s.telemetry = false;
        }
        if (imu_to == Switch::Off) s.imu = false;
      }
      if (!reply.empty()) send(reply);
      if (telemetry_to == Switch::On || imu_to == Switch::On) {
        std::lock_guard lock(s.mutex);
        // A repeated "telemetry on" leaves the running schedule alone. A fresh start makes the
        // first pose due in the next round, after the ack.
        if (telemetry_to == Switch::On && !s.telemetry) {
          s.telemetry = true;
          next_pose = Clock::now();
        }
        if (imu_to == Switch::On) s.imu = true;
      }
    }
  }
}

}  // namespace movra::testing
