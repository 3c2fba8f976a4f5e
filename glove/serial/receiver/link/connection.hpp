#pragma once
// A receiver connection: the broker that owns the receiver's port and the
// receive thread that drains its events. The broker only queues; the
// receive thread decodes each snapshot with the decoder of its side's glove
// and publishes it as that glove's pose telemetry, keeps the newest health
// report of each route, and turns discarded traffic into warnings on every
// glove of the receiver.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/errors/device_runtime_error.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/broker/broker.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

inline constexpr std::string_view kReceiverSourceLockPoisoned = "receiver source lock poisoned";
inline constexpr std::string_view kReceiverPeerHealthLockPoisoned = "receiver peer-health lock poisoned";
inline constexpr std::string_view kReceiverReceiveThreadPanicked = "receiver receive thread panicked";

// One configured glove behind a receiver.
struct ReceiverGloveRoute {
  std::string source;  // the glove's source id
  std::string receiver_sn;
  std::string route_name;
  GloveSide side = GloveSide::Right;
  std::uint8_t stream_id = 0;
};

// The receiver link's record of one glove source.
struct ReceiverSourceBinding {
  GloveFrameProcessor frame_processor;
  ReceiverGloveRoute route;
  GloveDecoder decoder;
  std::optional<std::string> last_error;
  StreamEpoch stream_epoch;  // the broker stamps the snapshots of this side with it
  std::uint64_t reconnect_count = 0;
  std::uint64_t peer_report_count = 0;
  bool connected = false;
  bool started = false;  // snapshots are published only while set
  bool peer_reconnect_pending = false;

  // A fresh binding; its processor is not yet attached. Throws
  // InvariantFailure when the route's source is no valid source id.
  [[nodiscard]] static ReceiverSourceBinding create(ReceiverGloveRoute route);
};

using ReceiverSourceTable = platform::Mutex<std::unordered_map<std::string, ReceiverSourceBinding>>;
using ReceiverPeerHealthTable = platform::Mutex<std::map<std::string, PeerHealthReport>>;

// The receive thread of one connection. Stopping (or dropping) it sets its
// stop flag and joins it.
class ReceiverReceiveThread {
 public:
  ReceiverReceiveThread() = default;
  ReceiverReceiveThread(ReceiverReceiveThread&& other) noexcept
      : stop_(std::move(other.stop_)),
        failed_(std::move(other.failed_)),
        thread_(std::exchange(other.thread_, std::nullopt)) {}
  ReceiverReceiveThread& operator=(ReceiverReceiveThread&& other) noexcept;
  ReceiverReceiveThread(const ReceiverReceiveThread&) = delete;
  ReceiverReceiveThread& operator=(const ReceiverReceiveThread&) = delete;
  ~ReceiverReceiveThread();

  // "receiver receive thread panicked" when the loop failed; success when
  // already stopped.
  std::expected<void, DeviceRuntimeError> stop();

 private:
  friend ReceiverReceiveThread spawn_receiver_receive_thread(ReceiverEventQueue,
                                                             std::shared_ptr<ReceiverSourceTable>,
                                                             std::shared_ptr<ReceiverPeerHealthTable>);
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::optional<platform::Thread> thread_;
};

// Throws InvariantFailure("failed to spawn thread") when no thread can be made.
[[nodiscard]] ReceiverReceiveThread spawn_receiver_receive_thread(
    ReceiverEventQueue events, std::shared_ptr<ReceiverSourceTable> sources,
    std::shared_ptr<ReceiverPeerHealthTable> health);

// The broker and its receive thread. Dropping a connection stops and joins
// both, like stop_receiver_connection: a discarded connection never leaves
// a receive thread running on the shared tables.
struct ReceiverConnection {
  ReceiverConnection(ReceiverBroker broker, ReceiverReceiveThread receive)
      : broker(std::move(broker)), receive(std::move(receive)) {}
  ReceiverConnection(ReceiverConnection&&) noexcept = default;
  ReceiverConnection& operator=(ReceiverConnection&&) noexcept = default;
  ~ReceiverConnection();

  ReceiverBroker broker;
  ReceiverReceiveThread receive;
};

// Starts the broker on `endpoint`, stamping each side's snapshots with the
// epoch of the source of that side, and the receive thread; the broker's
// start error as is.
[[nodiscard]] std::expected<ReceiverConnection, DeviceRuntimeError> start_receiver_connection(
    std::unique_ptr<SerialEndpoint> endpoint, const std::shared_ptr<ReceiverSourceTable>& sources,
    const std::shared_ptr<ReceiverPeerHealthTable>& peer_health);

// Shuts the broker down and stops the receive thread, always both; the
// broker's failure first, else the thread's.
std::expected<void, DeviceRuntimeError> stop_receiver_connection(ReceiverConnection& connection);

// Publishes one snapshot on the glove of its side, when that glove's stream
// is started and of the snapshot's epoch; a snapshot that cannot be decoded
// or published becomes a "glove_frame_rejected" warning on that glove.
void publish_receiver_snapshot(ReceiverSourceTable& sources, const ReceiverSnapshot& snapshot);

// A warning with the field "reason" on every glove of the receiver.
void publish_receiver_diagnostic(ReceiverSourceTable& sources, std::string_view code,
                                 std::string_view message, std::string_view reason);

}  // namespace movra
