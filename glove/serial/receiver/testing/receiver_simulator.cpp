// The simulated receiver dongle: its device thread, replies and snapshot streams.
#include "glove/serial/receiver/testing/receiver_simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "glove/serial/receiver/protocol.hpp"
#include "glove/zorp/snapshot.hpp"
#include "glove/zorp/stream.hpp"
#include "glove/zorp/testing/frame_builder.hpp"
#include "platform/testing/pseudo_terminal.hpp"

namespace movra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Snapshots wait while this much output is still unwritten, so a port that
// nobody reads holds replies, not an ever-growing stream.
constexpr std::size_t kStreamBacklogLimit = 2048;
// The longest the device thread sleeps before it looks at its script again.
constexpr std::chrono::milliseconds kIdleWait{5};

// Reply status bytes of this simulator's own refusals.
constexpr std::uint8_t kStatusNoPeer = 1;
constexpr std::uint8_t kStatusUnknownRoute = 2;
constexpr std::uint8_t kStatusBadRequest = 3;

// Writes the low byte first: 0x01020304 is stored as 04 03 02 01. The caller must have sized `out`
// to hold at least at + 4 bytes, because nothing is appended.
void put_u32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_i16(Bytes& out, std::size_t at, std::int16_t value) {
  // Going through the unsigned type makes the shift work on the plain two's complement bits: -2000
  // becomes 0xF830 and is stored as 30 F8.
  const auto bits = static_cast<std::uint16_t>(value);
  out[at] = static_cast<std::uint8_t>(bits & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// This must stay the inverse of the mapping in parse_route_glove_peer, which reads 0 as right and
// 1 as left.
std::uint8_t wire_side(GloveSide side) { return side == GloveSide::Right ? 0 : 1; }

// The route name of a route-name payload (length byte, name), or none.
std::optional<std::string> route_name_of(ByteView payload) {
  // The length byte must account for the entire payload: 3, 'a', 'b', 'c' is accepted, the same
  // bytes with one more are not. A lone 0 gives an empty name rather than none, while an empty
  // payload gives none.
  if (payload.empty() || payload.size() != static_cast<std::size_t>(payload[0]) + 1) return std::nullopt;
  return std::string(payload.begin() + 1, payload.end());
}

}  // namespace

// The payload depends only on its two arguments, so a test can rebuild the exact bytes it expects
// for a given side and sequence number.
Bytes simulated_snapshot_payload(GloveSide side, std::uint32_t sequence) {
  Bytes payload(high_rate_snapshot_size, 0);
  put_u32(payload, 0, sequence);
  put_u32(payload, 4, sequence);
  payload[8] = 0x1F;
  payload[9] = wire_side(side);
  // The fingers curl in and out over 400 snapshots (two seconds at 200 Hz).
  const auto phase = static_cast<std::int16_t>(sequence % 400 < 200 ? sequence % 400 : 400 - sequence % 400);
  // Each finger takes 14 bytes from offset 10: three position values, then four quaternion values.
  // The three quaternion values after w keep the zeros the payload was created with. At phase 200
  // the middle finger's position is 0, 6000, 1000; at phase 0 it is 0, 8000, 0.
  for (std::size_t finger = 0; finger < 5; ++finger) {
    const std::size_t at = 10 + 14 * finger;
    put_i16(payload, at, static_cast<std::int16_t>(1000 * static_cast<int>(finger) - 2000));
    put_i16(payload, at + 2, static_cast<std::int16_t>(8000 - 10 * phase));
    put_i16(payload, at + 4, static_cast<std::int16_t>(5 * phase));
    put_i16(payload, at + 6, 32767);  // w: the unit quaternion
  }
  return payload;
}

ReceiverSimulator::ReceiverSimulator(ReceiverSimulatorOptions options)
    : options_(std::move(options)),
      serial_number_(options_.serial_number),
      passthrough_enabled_(options_.passthrough_enabled) {
  for (const auto& route : options_.routes) routes_.push_back(RouteState{.route = route});
  // The device has to exist before the thread starts, since the thread uses device_ in its first
  // round. It also makes port_path usable as soon as the constructor returns, and a link failure
  // throws while there is no thread to join yet.
  make_device();
  thread_ = std::thread([this] { run(); });
}

ReceiverSimulator::~ReceiverSimulator() {
  {
    // The flag is set under the mutex so that the device thread cannot check it, miss the change
    // and then go to sleep past the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The join comes before the link is removed, because a replug still in progress on the thread
  // could create the link again.
  if (thread_.joinable()) thread_.join();
  if (!options_.link_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options_.link_path, ignored);
  }
}

// Runs on the constructing thread first and on the device thread for a replug. It locks mutex_
// itself, so the caller must not hold it.
void ReceiverSimulator::make_device() {
  auto device = std::make_unique<platform::testing::PseudoTerminal>();
  if (!options_.link_path.empty()) {
    // A new link renamed over the old one, so the name never dangles halfway.
    auto staged = options_.link_path;
    staged += ".new";
    std::error_code error;
    // A staged link left by an earlier run would make create_symlink fail. The result of this
    // removal does not matter, as the next call sets `error` anew.
    std::filesystem::remove(staged, error);
    std::filesystem::create_symlink(device->port_name(), staged, error);
    if (!error) std::filesystem::rename(staged, options_.link_path, error);
    if (error) throw std::runtime_error("receiver simulator cannot link " + options_.link_path.string());
  }
  // The lock covers only the publishing of the new device and its name; the file system work above
  // is done without it, so other callers are not held up.
  std::lock_guard lock(mutex_);
  port_name_ = device->port_name();
  device_ = std::move(device);
}

// With a link the path stays the same across a replug. Without one it is the name of the latest
// terminal, so a host has to ask again after a replug.
std::string ReceiverSimulator::port_path() const {
  if (!options_.link_path.empty()) return options_.link_path.string();
  std::lock_guard lock(mutex_);
  return port_name_;
}

// Faults queue up per command code, and each request with that code uses up the oldest one. Two
// Drop faults therefore silence the next two requests, and the third is answered normally.
void ReceiverSimulator::add_reply_fault(std::uint8_t code, ReceiverReplyFault::Kind kind, Bytes payload) {
  std::lock_guard lock(mutex_);
  faults_[code].push_back(ReceiverReplyFault{kind, std::move(payload)});
}

// Unlike a queued fault, this status applies to every reply for the code until it is set back to
// 0.
void ReceiverSimulator::set_reply_status(std::uint8_t code, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    statuses_.erase(code);
  } else {
    statuses_[code] = status;
  }
}

void ReceiverSimulator::set_peer_present(const std::string& route, bool present) {
  std::lock_guard lock(mutex_);
  if (auto* state = find_route(route)) {
    state->route.peer_present = present;
    // A glove that comes back does not resume by itself; its stream has to be started again by a
    // command or by set_streaming.
    if (!present) state->streaming = false;
  }
}

void ReceiverSimulator::set_streaming(const std::string& route, bool on) {
  std::lock_guard lock(mutex_);
  if (auto* state = find_route(route)) {
    // Turning on a route without a peer leaves it off, and an unknown route is ignored.
    state->streaming = on && state->route.peer_present;
    // Restarting the clock and the index together makes the first snapshot due at once.
    // stream_sequence is left alone, so numbering continues across a restart.
    state->stream_start = Clock::now();
    state->due_index = 0;
  }
}

// The bytes go out as they are, without framing, which allows broken frames to be injected. While
// unplugged they stay queued and are sent after the next replug.
void ReceiverSimulator::send_raw(Bytes bytes) {
  std::lock_guard lock(mutex_);
  injected_.push_back(std::move(bytes));
}

// Starts from a snapshot frame and overrides its channel and code, so the result takes the same
// path to the host as injected raw bytes.
void ReceiverSimulator::send_notify(std::uint8_t channel, std::uint8_t code, Bytes payload) {
  send_raw(ZorpFrameBuilder::snapshot(payload).channel(channel).code(code).build());
}

// Blocks until the device thread has carried out the action, so on return the link and the
// terminal are gone. The wait also ends on stopping_, otherwise a caller would hang once the
// thread has ended.
void ReceiverSimulator::unplug() {
  std::unique_lock lock(mutex_);
  action_ = DeviceAction::Unplug;
  changed_.notify_all();
  changed_.wait(lock, [&] { return action_ == DeviceAction::None || stopping_; });
}

void ReceiverSimulator::replug(std::optional<std::string> serial_number) {
  std::unique_lock lock(mutex_);
  action_ = DeviceAction::Replug;
  // Set under the same lock as the action, so the thread sees both together. Passing none keeps
  // the current serial number.
  replug_serial_ = std::move(serial_number);
  changed_.notify_all();
  changed_.wait(lock, [&] { return action_ == DeviceAction::None || stopping_; });
}

// Returns a copy, because the device thread may append to the list as soon as the lock is
// released.
std::vector<ZorpFrame> ReceiverSimulator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since construction, not those since this call. To wait for one more, pass
// the current count plus one.
bool ReceiverSimulator::wait_for_requests(std::size_t count, Clock::duration deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

std::uint64_t ReceiverSimulator::snapshots_sent(const std::string& route) const {
  std::lock_guard lock(mutex_);
  const auto* state = find_route(route);
  return state == nullptr ? 0 : state->sent;
}

// The count includes snapshots placed in the output buffer, which the host may not have read yet.
// An unknown route never satisfies the condition, so the call lasts until the deadline and returns
// false.
bool ReceiverSimulator::wait_for_snapshots(const std::string& route, std::uint64_t count,
                                           Clock::duration deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    const auto* state = find_route(route);
    return state != nullptr && state->sent >= count;
  });
}

bool ReceiverSimulator::streaming(const std::string& route) const {
  std::lock_guard lock(mutex_);
  const auto* state = find_route(route);
  return state != nullptr && state->streaming;
}

// The caller must hold mutex_, as the returned pointer leads to state that the device thread
// changes. Names are compared exactly, and the first match wins.
ReceiverSimulator::RouteState* ReceiverSimulator::find_route(const std::string& name) {
  for (auto& state : routes_) {
    if (state.route.name == name) return &state;
  }
  return nullptr;
}

const ReceiverSimulator::RouteState* ReceiverSimulator::find_route(const std::string& name) const {
  // Casting const away is sound because the other overload only reads, and the result becomes
  // pointer-to-const again on return.
  return const_cast<ReceiverSimulator*>(this)->find_route(name);
}

// Commands take effect here, before handle_request applies status overrides and faults. A dropped
// or failed reply can therefore still have enabled passthrough or started a stream. The caller
// holds mutex_.
Bytes ReceiverSimulator::build_reply_payload(const ZorpFrame& request) {
  const ByteView payload = request.payload;
  switch (request.code) {
    case static_cast<std::uint8_t>(ReceiverCommand::GetVersion): {
      // Nine bytes precede the serial number, matching offset 9 in parse_get_version_reply. A
      // configured serial of 15 characters gives 24 bytes, which that parser refuses by length.
      Bytes reply{0, 1, 4, 2, 0, 0, 0, 0, 0};
      reply.insert(reply.end(), serial_number_.begin(), serial_number_.end());
      return reply;
    }
    case static_cast<std::uint8_t>(ReceiverCommand::GetStatusInfo): {
      std::string names;
      for (const auto& state : routes_) {
        if (!names.empty()) names += ',';
        names += state.route.name;
      }
      // Offsets 5 and 10 are the ones parse_get_status_info_reply reads: the passthrough flag and
      // the length of the joined names. Routes "a" and "b" give "a,b", length 3 and a 14-byte
      // reply.
      Bytes reply{0,
                  0,
                  0,
                  0,
                  0,
                  static_cast<std::uint8_t>(passthrough_enabled_ ? 1 : 0),
                  0,
                  0,
                  0,
                  0,
                  static_cast<std::uint8_t>(names.size())};
      reply.insert(reply.end(), names.begin(), names.end());
      return reply;
    }
    case static_cast<std::uint8_t>(ReceiverCommand::EnableRuntimePassthrough):
      passthrough_enabled_ = true;
      return {0, 0x02, 0x01, 0};
    case static_cast<std::uint8_t>(ReceiverCommand::GetReceiverDecodeConfig):
      return {0, options_.decode_mode, 0, 0, 0, 0};
    case static_cast<std::uint8_t>(ReceiverCommand::GloveQueryTopology): {
      // The zeros already mean success with no hand, so the branches fill in only what differs
      // from that.
      Bytes reply(12, 0);
      const auto name = route_name_of(payload);
      const auto* state = name ? find_route(*name) : nullptr;
      if (!name) {
        reply[0] = kStatusBadRequest;
      } else if (state == nullptr) {
        reply[0] = kStatusUnknownRoute;
      } else if (state->route.peer_present) {
        reply[3] = 1;
        reply[4] = wire_side(state->route.side);
      }  // no peer: success with no hand on the route
      return reply;
    }
    case static_cast<std::uint8_t>(ReceiverCommand::GloveQueryDataProfiles): {
      // Here a missing peer is an error status, while the topology query above answers the same
      // situation with success and a hand count of 0.
      Bytes reply(8, 0);
      const auto name = route_name_of(payload);
      const auto* state = name ? find_route(*name) : nullptr;
      if (!name) {
        reply[0] = kStatusBadRequest;
      } else if (state == nullptr) {
        reply[0] = kStatusUnknownRoute;
      } else if (!state->route.peer_present) {
        reply[0] = kStatusNoPeer;
      } else {
        reply[1] = 1;
        reply[4] = snapshot_channel;
        reply[5] = snapshot_code;
        reply[6] = state->route.stream_id;
      }
      return reply;
    }
    case static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl): {
      if (payload.size() < 2) return {kStatusBadRequest, 0, 0};
      const std::uint8_t stream_id = payload[0];
      const std::uint8_t enable = payload[1];
      // The route name follows the stream id and the enable flag: 7, 1, 1, 'a' enables stream 7 on
      // route "a".
      const auto name = route_name_of(payload.subspan(2));
      auto* state = name ? find_route(*name) : nullptr;
      std::uint8_t status = 0;
      // The stream id can be compared only once the route is known, so an unknown route falls
      // through to its own status instead of being reported as a bad request.
      if (!name || enable > 1 || (state != nullptr && state->route.stream_id != stream_id)) {
        status = kStatusBadRequest;
      } else if (state == nullptr) {
        status = kStatusUnknownRoute;
      } else if (!state->route.peer_present) {
        status = kStatusNoPeer;
      } else {
        // Enabling a stream that already runs restarts its clock, so a snapshot is due at once.
        state->streaming = enable == 1;
        state->stream_start = Clock::now();
        state->due_index = 0;
      }
      return {status, stream_id, enable};
    }
    default:
      return {kStatusBadRequest};
  }
}

void ReceiverSimulator::handle_request(const ZorpFrame& request, Bytes& out) {
  // Recorded before anything can return early, so requests() also shows those that are dropped,
  // delayed or sent on another channel.
  requests_.push_back(request);
  changed_.notify_all();
  // A reply held back from an earlier request arrives now, late.
  if (held_reply_) {
    out.insert(out.end(), held_reply_->begin(), held_reply_->end());
    held_reply_.reset();
  }
  if (request.channel != 0x85) return;

  Bytes payload = build_reply_payload(request);
  // Only the first byte changes; the rest of the payload stays as built. A ReplacePayload fault is
  // applied later and overrides this status too.
  if (const auto status = statuses_.find(request.code); status != statuses_.end() && !payload.empty()) {
    payload[0] = status->second;
  }
  std::optional<ReceiverReplyFault> fault;
  if (auto found = faults_.find(request.code); found != faults_.end() && !found->second.empty()) {
    fault = std::move(found->second.front());
    found->second.erase(found->second.begin());
  }
  std::uint8_t code = request.code;
  std::uint8_t sequence = request.sequence;
  if (fault && fault->kind == ReceiverReplyFault::Kind::ReplacePayload) payload = fault->payload;
  // The counter is one byte, so 255 wraps to 0, which still differs from the request's number.
  if (fault && fault->kind == ReceiverReplyFault::Kind::WrongSequence) ++sequence;
  if (fault && fault->kind == ReceiverReplyFault::Kind::WrongCode) ++code;
  // Built after the code and sequence were altered, so the wrong values sit inside an otherwise
  // well-formed frame.
  const Bytes reply = ZorpFrameBuilder::reply(code, sequence).payload(payload).build();

  using Kind = ReceiverReplyFault::Kind;
  const Kind kind = fault ? fault->kind : Kind::ReplacePayload;  // no fault: sent once
  switch (kind) {
    case Kind::Drop:
      return;
    case Kind::Late:
      held_reply_ = reply;
      return;
    case Kind::Duplicate:
      out.insert(out.end(), reply.begin(), reply.end());
      out.insert(out.end(), reply.begin(), reply.end());
      return;
    case Kind::WithNotify: {
      out.insert(out.end(), reply.begin(), reply.end());
      const GloveSide side = routes_.empty() ? GloveSide::Right : routes_.front().route.side;
      // This extra snapshot uses sequence 0 and touches neither the route's own numbering nor its
      // sent count. It is added even when no stream is running.
      const Bytes notify = ZorpFrameBuilder::snapshot(simulated_snapshot_payload(side, 0)).build();
      out.insert(out.end(), notify.begin(), notify.end());
      return;
    }
    case Kind::WrongSequence:
    case Kind::WrongCode:
    case Kind::ReplacePayload:
      out.insert(out.end(), reply.begin(), reply.end());
      return;
  }
}

Bytes ReceiverSimulator::next_snapshot_frame(RouteState& state) {
  const Bytes payload = simulated_snapshot_payload(state.route.side, state.stream_sequence);
  // The frame header carries only the low byte of the number while the payload holds it in full:
  // snapshot 300 has header sequence 44.
  const auto sequence = static_cast<std::uint8_t>(state.stream_sequence & 0xFF);
  ++state.stream_sequence;
  return ZorpFrameBuilder::snapshot(payload).sequence(sequence).build();
}

void ReceiverSimulator::stream_due_snapshots(Bytes& out, Clock::time_point now) {
  const double rate = options_.snapshot_rate_hz;
  if (rate <= 0) return;
  for (auto& state : routes_) {
    if (!state.streaming) continue;
    const std::chrono::duration<double> elapsed = now - state.stream_start;
    // Due snapshots are counted from the stream's start, so small delays do not add up to drift.
    // At 200 Hz and 12 ms elapsed, 12 ms covers 2.4 periods, giving 2 + 1 = 3: the ones for 0, 5
    // and 10 ms.
    const auto due = static_cast<std::uint64_t>(std::floor(elapsed.count() * rate)) + 1;
    while (state.due_index < due) {
      ++state.due_index;
      // A skipped snapshot advances due_index but not stream_sequence or sent, so the host sees a
      // pause in time and no gap in the numbers. Replies waiting in `out` count towards the limit
      // as well.
      if (out.size() >= kStreamBacklogLimit) continue;  // nobody reads: skip, do not pile up
      const Bytes frame = next_snapshot_frame(state);
      out.insert(out.end(), frame.begin(), frame.end());
      ++state.sent;
    }
  }
}

// Each round applies the test's script under the lock, does the terminal I/O without it, then
// answers requests under it again. `out` and `deframer` belong to this thread alone, and after
// construction only this thread replaces device_, so the I/O needs no lock.
void ReceiverSimulator::run() {
  ZorpStreamDeframer deframer;
  Bytes out;
  std::array<std::uint8_t, 512> buffer{};
  try {
    for (;;) {
      std::chrono::milliseconds wait = kIdleWait;
      {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (action_ == DeviceAction::Unplug) {
          // The link goes before the terminal: once closed, the terminal's
          // number may name another program's port, which a host retrying
          // this path must never open.
          if (!options_.link_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(options_.link_path, ignored);
          }
          device_->unplug();
          device_.reset();
          for (auto& state : routes_) state.streaming = false;
          action_ = DeviceAction::None;
          changed_.notify_all();
        } else if (action_ == DeviceAction::Replug) {
          // make_device locks mutex_ itself, so holding it here would deadlock.
          lock.unlock();
          make_device();
          lock.lock();
          if (replug_serial_) serial_number_ = *replug_serial_;
          for (auto& state : routes_) state.streaming = false;
          // Half a frame received, unsent output and a held reply all belong to the old
          // connection; kept, they would corrupt or precede the first traffic on the new one.
          deframer = ZorpStreamDeframer{};
          out.clear();
          held_reply_.reset();
          action_ = DeviceAction::None;
          changed_.notify_all();
        }
        // While unplugged there is nothing to read or write, so the thread only watches for a
        // replug or the end.
        if (!device_) {
          changed_.wait_for(lock, kIdleWait);
          continue;
        }
        for (auto& bytes : injected_) out.insert(out.end(), bytes.begin(), bytes.end());
        injected_.clear();
        // Taken under the lock that also guards stream_start, so the elapsed time cannot be
        // negative.
        const auto now = Clock::now();
        const std::size_t before = routes_.empty() ? 0 : out.size();
        stream_due_snapshots(out, now);
        if (out.size() != before) changed_.notify_all();
        // Sleep until the next snapshot is due, at most kIdleWait.
        for (const auto& state : routes_) {
          if (!state.streaming || options_.snapshot_rate_hz <= 0) continue;
          // The snapshot with index due_index is due that many periods after the start: index 3 at
          // 200 Hz means 15 ms.
          const auto next =
              state.stream_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       static_cast<double>(state.due_index) / options_.snapshot_rate_hz));
          // Rounding up matters: truncated, the last fraction of a millisecond would give a wait
          // of 0 and the loop would spin until the snapshot is due.
          const auto until = std::chrono::ceil<std::chrono::milliseconds>(next - now);
          // The current wait is the upper bound, so after all routes it holds the shortest one. An
          // overdue snapshot gives 0 rather than a negative wait.
          wait = std::clamp(until, std::chrono::milliseconds{0}, wait);
        }
      }
      if (!out.empty()) {
        const auto written = device_->write_device(out, std::chrono::milliseconds{0});
        // A write may take only part of the buffer; the rest stays at the front, so byte order is
        // kept for the next round.
        if (written) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written));
        // Leftover output shortens the sleep to at most 1 ms, so it is retried soon without a busy
        // loop.
        if (!out.empty()) wait = std::min(wait, std::chrono::milliseconds{1});
      }
      // This read is also the loop's sleep: it ends early when the host sends something, so
      // requests are answered without waiting for the next round.
      const auto got = device_->read_device(buffer, wait);
      if (!got) {
        std::unique_lock lock(mutex_);
        // A failing read may return at once, so this pause keeps the loop from spinning until the
        // port works again.
        changed_.wait_for(lock, kIdleWait);
        continue;
      }
      if (*got == 0) continue;
      const auto items = deframer.push(ByteView(buffer.data(), *got));
      std::lock_guard lock(mutex_);
      for (const auto& item : items) {
        const auto* frame = item.frame();
        // Items that are not frames and frames of other classes are passed over here, so they are
        // neither answered nor listed in requests(). Replies gather in `out` and are written in
        // the next round.
        if (frame != nullptr && frame->message_class == kReceiverRequestClass) handle_request(*frame, out);
      }
    }
  } catch (const std::exception&) {
    // A test fixture must not take the test program down; the host sees a
    // silent receiver, and the test fails on what it expected.
    std::lock_guard lock(mutex_);
    // Clearing the action and notifying releases a caller blocked in unplug or replug, which would
    // otherwise wait for a thread that has ended.
    stopping_ = true;
    action_ = DeviceAction::None;
    changed_.notify_all();
  }
}

}  // namespace movra::testing
