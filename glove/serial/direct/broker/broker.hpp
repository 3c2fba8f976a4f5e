#pragma once
// The broker of a directly attached glove: the one thread that owns the
// glove's serial endpoint while the link is up (the "device I/O actor"). It
// writes queued control lines, keeps the one command that waits for its
// answer, reads and splits the stream, routes what it reads, and, when the
// endpoint fails, records a terminal error that every later user of the
// handle sees. Everything else reaches the glove through a DirectBrokerHandle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/direct/broker/channel_ends.hpp"
#include "glove/serial/direct/broker/haptics.hpp"
#include "glove/serial/direct/broker/queue.hpp"
#include "glove/serial/direct/broker/routing.hpp"
#include "glove/serial/direct/broker/transport_trace.hpp"
#include "glove/serial/direct/control/control_error.hpp"
#include "glove/serial/endpoint.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

inline constexpr std::size_t kDirectRequestCapacity = 16;
// Requests taken in one pass, so that a burst cannot starve the reads.
inline constexpr std::size_t kDirectRequestsPerPass = 8;
inline constexpr std::chrono::seconds kDirectBrokerShutdownWait{1};

inline constexpr std::string_view kBrokerTerminalLockPoisoned = "glove broker terminal lock poisoned";
inline constexpr std::string_view kStaleBrokerGeneration = "stale device I/O actor generation";
inline constexpr std::string_view kBrokerShutdownDetail = "broker shutdown";
inline constexpr std::string_view kBrokerStoppedDetail = "broker worker stopped";
inline constexpr std::string_view kControlTimeoutDetail = "control response timed out; reconnect required";
inline constexpr std::string_view kMalformedStreamFrame = "malformed glove stream frame";

// What a control exchange's time-out does to the link. A glove that did not
// answer in time may still answer later, and an answer that names no
// command (an error without "cmd") could then be taken for the next
// request's: by default the link ends, and a reconnect starts afresh.
enum class OnControlTimeout : std::uint8_t {
  EndLink,   // the link becomes terminal and the broker fails it
  KeepLink,  // the link stays as it was: for the commands that switch a
             // stream off, whose acknowledgements name them, so that a late
             // one can only answer the same command asked again, and a glove
             // that is still there can be asked again
};

// What the live link's broker writes to the glove's haptics topic.
struct DirectHapticsPublication {
  struct Publish {
    HapticsStrengths strengths;
    double source_time = 0.0;
  };
  struct Clear {};
  std::variant<Publish, Clear> value;
};
// The writer of the glove's haptics topic (only the live link has one).
using DirectHapticsPublisher = std::function<void(const DirectHapticsPublication&)>;

// A request to the broker, carrying the generation of the handle that made
// it: a broker answers a request of another generation as stale.
struct DirectBrokerRequest {
  struct Control {
    GloveCommand command = GloveCommand::Id;
    std::uint64_t generation = 0;
    // Shared with the requester, who reads it after its wait: set when only
    // unreadable bytes arrived while the request was pending.
    std::shared_ptr<std::atomic<bool>> malformed_frame = std::make_shared<std::atomic<bool>>(false);
    MonotonicClock::time_point deadline;
    std::string line;  // ends with a line feed
    ChannelSender<DirectControlReply> reply;
  };
  struct Haptics {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;  // the haptics epoch the requester saw
    HapticsStrengths strengths;
    double source_time = 0.0;  // of the haptics command, for the publication
    MonotonicClock::time_point deadline;
    ChannelSender<HapticsSendResult> reply;
  };
  struct HapticsRefresh {
    std::uint64_t generation = 0;
    MonotonicClock::time_point deadline;
    ChannelSender<HapticsRefreshResult> reply;
  };
  std::variant<Control, Haptics, HapticsRefresh> value;

  [[nodiscard]] std::uint64_t generation() const noexcept {
    return std::visit([](const auto& request) { return request.generation; }, value);
  }
};

// The records a broker shares with every copy of its handle.
struct DirectBrokerShared {
  // Empty while the link is sound; the error that ended it afterwards.
  platform::Mutex<std::optional<GloveControlError>> terminal;
  std::atomic<bool> transport_failed{false};
  // Set by a control time-out: the glove may still answer, so the link can
  // never be trusted again; the broker then fails it as it fails a read, so
  // the driver reports the loss and the runtime reconnects.
  std::atomic<bool> failure_requested{false};
  std::atomic<std::uint64_t> telemetry_epoch{0};
  std::atomic<std::uint64_t> haptics_epoch{0};
  // Shared mode for requests, haptics and stream control; exclusive for
  // factory calibration. The broker only ever tries it, around re-sends.
  std::shared_mutex control_gate;
  // Held by the handle around one control exchange; the broker never takes it.
  platform::PoisonMutex control_lock;
  // Ends the broker's wait for the glove's next bytes when a request or a
  // stop arrives, so neither waits out the read time-out; none when the
  // endpoint cannot be woken (its reads then simply run out).
  std::shared_ptr<platform::SerialReadWaker> read_waker;
};

struct DirectHapticsLink;
class GloveConnectionHandle;

using FactoryCalibrationResult = std::expected<GloveFactoryCalibrationStatus, GloveControlError>;

// A small value; copies share everything, and any copy may be used from any
// thread.
class DirectBrokerHandle {
 public:
  DirectBrokerHandle() = default;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  // Queues a request without waiting: refused when the channel is full or
  // the broker has stopped (it took its end with it).
  std::expected<void, Refused<DirectBrokerRequest>> submit(DirectBrokerRequest request) const {
    auto sent = requests_.try_send(std::move(request));
    if (sent && shared_->read_waker) shared_->read_waker->wake();
    return sent;
  }

  // One control exchange for everyone but factory calibration: takes the
  // control gate (shared) and the control lock without waiting, so a caller
  // that arrives while another exchange runs, or while factory calibration
  // holds the gate, gets DeviceBusy at once; then transact().
  [[nodiscard]] DirectControlReply request(GloveCommand command, std::string_view text,
                                           std::chrono::nanoseconds timeout,
                                           OnControlTimeout on_timeout = OnControlTimeout::EndLink) const;
  // One line out, its answer back within `timeout`. Takes neither gate (its
  // callers hold them). On a terminal link it fails at once with the recorded
  // error; a control time-out makes the link terminal (mark_control_timeout)
  // unless `on_timeout` keeps it, see OnControlTimeout.
  [[nodiscard]] DirectControlReply transact(GloveCommand command, std::string_view text,
                                            std::chrono::nanoseconds timeout,
                                            OnControlTimeout on_timeout = OnControlTimeout::EndLink) const;

  // New strengths for the glove's motors through `link`, answered within
  // 1 s: Delivered with the whole retained state once every line is
  // written, Superseded when a refresh came after the link was built,
  // NotDelivered when nothing was written (busy, terminal link, deadline
  // before the first line), TransportFailed when writing stopped part-way or
  // no answer came. Holds the control gate (shared) while it waits.
  [[nodiscard]] static HapticsSendResult send_haptics(const DirectHapticsLink& link,
                                                      HapticsStrengths strengths, double source_time);
  // Every finger to zero once, the retained state forgotten and the haptics
  // topic cleared. Advances the haptics epoch first, whatever follows, so
  // every link built before now is stale. Sent even on a terminal link.
  [[nodiscard]] HapticsRefreshResult refresh_haptics(std::chrono::nanoseconds timeout) const;
  [[nodiscard]] std::uint64_t haptics_epoch() const noexcept {
    return shared_->haptics_epoch.load(std::memory_order_acquire);
  }

  // Factory calibration, each one exclusive transaction on the glove's live
  // link: the control gate held exclusively and the control lock held, so no
  // request, haptics send or stream operation runs meanwhile (they are busy)
  // and the broker's haptics re-send waits. DeviceBusy when anything else
  // holds either; UnsupportedConnection for a source other than the
  // record's; NotConnected without a live link. A failing step ends the
  // transaction with its error; nothing sent is undone.
  //
  // Authorization: refused while calibration is active, and for a ticket of
  // 0 or more than 256 bytes or a signature of other than 256 bytes before
  // anything is sent; then begin, the ticket header, the ticket and the
  // signature in 48-byte chunks, commit (code "OK" required), and a status
  // read that must report active. The ticket and signature never appear in
  // an error, a record or a log.
  [[nodiscard]] static FactoryCalibrationResult authorize_factory_calibration(
      const GloveConnectionHandle& record, std::string_view source, ByteView ticket, ByteView signature);
  // The glove's status; the record follows the glove, except that a glove
  // reporting inactive while the record says active is a mismatch.
  [[nodiscard]] static FactoryCalibrationResult factory_calibration_status(
      const GloveConnectionHandle& record, std::string_view source);
  // "factory exit", then a status read that must report inactive.
  [[nodiscard]] static FactoryCalibrationResult exit_factory_calibration(const GloveConnectionHandle& record,
                                                                         std::string_view source);

  // The terminal state. Setters record only into an empty state.
  [[nodiscard]] bool is_terminal() const;
  [[nodiscard]] std::optional<GloveControlError> terminal_error() const;
  // The recorded error, or SerialDisconnected "broker worker stopped".
  [[nodiscard]] GloveControlError terminal_or_stopped() const;
  void close_with(std::string_view reason) const;
  // Records SerialDisconnected "control response timed out; reconnect
  // required" and has the broker fail the link with the recorded error: a
  // transport failure, reported once like a read failure.
  void mark_control_timeout() const;
  // Whether the link failed since the last take; clears the flag.
  [[nodiscard]] bool take_transport_failure() const noexcept {
    return shared_->transport_failed.exchange(false, std::memory_order_acq_rel);
  }
  [[nodiscard]] bool transport_failed() const noexcept {
    return shared_->transport_failed.load(std::memory_order_acquire);
  }
  [[nodiscard]] std::uint64_t telemetry_epoch() const noexcept {
    return shared_->telemetry_epoch.load(std::memory_order_acquire);
  }
  [[nodiscard]] DirectBrokerQueueReceivers& queues() noexcept { return queues_; }
  [[nodiscard]] const std::shared_ptr<DirectBrokerShared>& shared() const noexcept { return shared_; }

 private:
  friend class DirectGloveBroker;
  ChannelSender<DirectBrokerRequest> requests_;
  std::shared_ptr<DirectBrokerShared> shared_;
  DirectBrokerQueueReceivers queues_;
  std::uint64_t generation_ = 0;
};

// What a haptics sender holds: a copy of the live handle and the haptics
// epoch seen when the link was built.
struct DirectHapticsLink {
  DirectBrokerHandle handle;
  std::uint64_t epoch = 0;
};

// The broker's single completion value: none for success, else the text of
// the DeviceRuntimeError (completions never carry a cause).
struct DirectBrokerCompletion {
  std::optional<std::string> failure;
};

class DirectGloveBroker {
 public:
  // Starts the broker thread on an endpoint that is already open; the broker
  // owns it from now on and closes it when the thread ends. With a haptics
  // publisher it is a live link and routes tolerantly; without, a probe that
  // routes strictly. Brokers are numbered 1, 2, 3, ... in spawn order across
  // the process. Nothing is written until a request asks for it. With a
  // debug context the link records its transport traffic.
  [[nodiscard]] static DirectGloveBroker spawn(
      std::unique_ptr<SerialEndpoint> endpoint,
      std::optional<DirectHapticsPublisher> haptics_publisher = std::nullopt,
      std::optional<DirectTransportDebugContext> debug_context = std::nullopt);

  DirectGloveBroker(DirectGloveBroker&&) noexcept = default;
  DirectGloveBroker& operator=(DirectGloveBroker&& other) noexcept;
  DirectGloveBroker(const DirectGloveBroker&) = delete;
  DirectGloveBroker& operator=(const DirectGloveBroker&) = delete;
  // Shuts the broker down without detaching; the result is discarded.
  ~DirectGloveBroker();

  [[nodiscard]] const DirectBrokerHandle& handle() const noexcept { return handle_; }

  // Stops the thread and returns its completion: the endpoint's close on an
  // orderly stop, success after a link failure (reported through the
  // terminal state instead). Waits at most 1 s; after that, with
  // `detach_on_timeout`, lets the thread end by itself, otherwise keeps it
  // for a later shutdown. A second call after a collected one succeeds at
  // once. Fails without cause: "glove broker completion channel is
  // unavailable", "glove broker shutdown timed out", "glove broker stopped
  // without reporting completion", "glove receive thread panicked".
  std::expected<void, DeviceRuntimeError> shutdown(bool detach_on_timeout = false);

 private:
  DirectGloveBroker() = default;

  DirectBrokerHandle handle_;
  std::unique_ptr<ChannelReceiver<DirectBrokerCompletion>> completion_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  std::unique_ptr<platform::Thread> worker_;
};

}  // namespace movra
