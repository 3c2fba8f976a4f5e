#pragma once
// The receiver broker: the one thread that owns a receiver dongle's port.
// Everything else reaches the receiver through a ReceiverBrokerHandle: a
// command is queued, numbered by the broker, written as a Zorp request, and
// answered by the reply with the same code and sequence, or by a time-out.
// Between commands the broker reads the port itself, forwards HighRateSnapshot
// notifications and the traffic it had to discard (never waiting on the
// receive side), and watches the routes the driver asked it to monitor: a
// route silent for 500 ms is queried, reported offline when its peer is gone,
// and re-enabled and reported online when it returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/device_runtime_error.hpp"
#include "glove/common/bytes.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/broker/events.hpp"
#include "glove/zorp/frame.hpp"

namespace movra {

inline constexpr std::size_t kReceiverRequestCapacity = 16;
// What every caller allows one receiver command.
inline constexpr std::chrono::nanoseconds kReceiverCommandTimeout =
    std::chrono::seconds{1} + std::chrono::milliseconds{600};
// How long a monitored route may stay silent before it is queried.
inline constexpr std::chrono::milliseconds kRouteSilenceLimit{500};

inline constexpr std::string_view kReceiverBrokerNotRunning = "receiver broker is not running";
inline constexpr std::string_view kReceiverBrokerStoppedWithoutResponse =
    "receiver broker stopped without a response";
inline constexpr std::string_view kReceiverBrokerThreadPanicked = "receiver broker thread panicked";
inline constexpr std::string_view kTransportLossLockPoisoned = "receiver transport-loss lock poisoned";

namespace receiver_broker_detail {
struct RequestQueue;
struct TransportLoss;
struct ThreadOutcome;
}  // namespace receiver_broker_detail

// A small value; copies share everything and may be used from any thread.
class ReceiverBrokerHandle {
 public:
  // Sends one command and waits for its reply frame (its payload is not
  // checked here). `timeout` bounds the wait for the receiver once the
  // command is on the wire, not the wait behind earlier requests. Failures:
  // "receiver broker is not running", "receiver broker stopped without a
  // response", "receiver command 0x{code} timed out", or the port's error.
  // A payload over 256 bytes is the caller's error (InvariantFailure, on the
  // caller's thread, before anything is queued).
  [[nodiscard]] std::expected<ZorpFrame, DeviceRuntimeError> request(
      std::uint8_t code, ByteView payload, std::chrono::nanoseconds timeout = kReceiverCommandTimeout) const;

  // Starts, replaces (`monitor` set) or ends (clear) the monitoring of a
  // route under a new generation; returns once the request is queued.
  std::expected<void, DeviceRuntimeError> monitor_route(std::string_view route_name, std::uint8_t stream_id,
                                                        GloveSide side, bool online, bool stream_wanted,
                                                        bool monitor) const;

  // The failure that ended the broker, once; nothing afterwards.
  [[nodiscard]] std::optional<DeviceRuntimeError> take_transport_loss() const;
  // The same without taking it; nothing once it was taken.
  [[nodiscard]] std::optional<DeviceRuntimeError> pending_transport_loss() const;
  // Whether the broker ended on its port's failure (the receiver unplugged,
  // its port gone), taken or not: no request reaches the receiver any more.
  [[nodiscard]] bool port_lost() const noexcept;

  // Whether the report was made under the route's newest monitoring request.
  [[nodiscard]] bool is_report_current(const PeerHealthReport& report) const;

 private:
  friend class ReceiverBroker;
  std::shared_ptr<receiver_broker_detail::RequestQueue> requests_;
  std::shared_ptr<receiver_broker_detail::TransportLoss> transport_loss_;
  std::shared_ptr<RouteMonitorGenerations> generations_;
};

class ReceiverBroker {
 public:
  // Opens the endpoint and starts the broker thread; the endpoint's error
  // when it does not open (nothing is started then).
  [[nodiscard]] static std::expected<std::pair<ReceiverBroker, ReceiverEventQueue>, DeviceRuntimeError> start(
      std::unique_ptr<SerialEndpoint> endpoint, ReceiverBrokerShared epochs);

  ReceiverBroker(ReceiverBroker&&) noexcept;
  ReceiverBroker& operator=(ReceiverBroker&&) noexcept;
  ReceiverBroker(const ReceiverBroker&) = delete;
  ReceiverBroker& operator=(const ReceiverBroker&) = delete;
  // Shuts down, dropping the result: the port is closed and the thread
  // joined whenever the owner lets go.
  ~ReceiverBroker();

  [[nodiscard]] const ReceiverBrokerHandle& handle() const noexcept { return handle_; }

  // Asks the thread to stop and waits for it: its failure (the transport
  // loss, if any), "receiver broker thread panicked", or success; success at
  // once when already shut down. Not thread-safe: the owner calls it.
  std::expected<void, DeviceRuntimeError> shutdown();

 private:
  ReceiverBroker() = default;
  struct Thread;
  ReceiverBrokerHandle handle_;
  std::unique_ptr<Thread> thread_;
};

}  // namespace movra
