#pragma once
// Inside the receiver broker: its requests, the records it shares with its
// handles, and the thread's loop (commands, idle reads, notifications, route
// checks). Only the broker's own files include this.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel/channel.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/broker/broker.hpp"
#include "glove/serial/receiver/broker/events.hpp"
#include "glove/zorp/stream.hpp"
#include "platform/mutex.hpp"

namespace movra::receiver_broker_detail {

using CommandOutcome = std::expected<ZorpFrame, DeviceRuntimeError>;

// Where one command's outcome goes: one value, or closed when the broker
// dropped the command unanswered.
struct ReplySlot {
  ChannelGroup group;
  BoundedChannel<CommandOutcome> channel{group, 1};
};

// The broker's end of a reply slot. Dropping it unanswered closes the slot,
// so a requester never waits for a broker that is gone.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) noexcept : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { release(); }

  // A requester that has gone simply never reads it.
  void send(CommandOutcome outcome) {
    if (slot_) (void)slot_->channel.try_send(std::move(outcome));
    release();
  }

 private:
  void release() noexcept {
    if (slot_) slot_->channel.close();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

struct ReceiverBrokerRequest {
  struct Command {
    ReplySender reply;
    Bytes payload;  // at most 256 bytes
    std::chrono::nanoseconds timeout{};
    std::uint8_t code = 0;
  };
  struct MonitorRoute {
    std::string route_name;
    std::uint64_t generation = 0;
    GloveSide side = GloveSide::Right;
    bool online = false;
    bool stream_wanted = false;
    bool monitor = false;  // clear: stop monitoring
    std::uint8_t stream_id = 0;
  };
  struct Shutdown {};
  std::variant<Command, MonitorRoute, Shutdown> value;
};

struct RequestChannel {
  ChannelGroup group;
  BoundedChannel<ReceiverBrokerRequest> channel{group, kReceiverRequestCapacity};
  // Ends the broker's idle read once a request is queued, so no request
  // waits out the port's read time-out. Null when the endpoint cannot be
  // woken.
  std::shared_ptr<platform::SerialReadWaker> waker;
  void wake() const noexcept {
    if (waker) waker->wake();
  }
};

// Shared by every handle copy: when the last copy goes, the channel closes
// and the broker ends as if asked to.
struct RequestQueue {
  explicit RequestQueue(std::shared_ptr<RequestChannel> requests) : channel(std::move(requests)) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;
  ~RequestQueue() {
    channel->channel.close();
    channel->wake();
  }
  std::shared_ptr<RequestChannel> channel;
};

struct TransportLoss {
  platform::Mutex<std::optional<DeviceRuntimeError>> loss;
  // Set with the loss and never cleared: the broker has ended on it.
  std::atomic<bool> recorded{false};
};

// The broker thread's result, for shutdown.
struct ThreadOutcome {
  platform::Mutex<std::optional<std::expected<void, DeviceRuntimeError>>> result;
  std::atomic<bool> panicked{false};
};

// The broker thread's state and loop; used by that thread alone.
class BrokerWorker {
 public:
  using Clock = std::chrono::steady_clock;

  BrokerWorker(std::unique_ptr<SerialEndpoint> endpoint, std::shared_ptr<RequestChannel> requests,
               std::shared_ptr<ReceiverEventChannels> events, std::shared_ptr<PeerHealthQueue> peer_health,
               ReceiverBrokerShared epochs, std::shared_ptr<RouteMonitorGenerations> generations,
               std::shared_ptr<TransportLoss> transport_loss);

  // Passes until a shutdown request, the last handle gone (success) or a
  // failure of the port or of a route's payload (that failure).
  std::expected<void, DeviceRuntimeError> run();
  // The end of the loop, whatever ended it: queued requests are dropped
  // (their callers learn the broker stopped), the event channels close.
  void finish() noexcept;
  void close_endpoint() noexcept { endpoint_->close(); }
  // The failure of the port, kept once for take_transport_loss: recorded
  // before any requester learns of it, so a caller woken by its command's
  // failure finds the loss already there.
  void record_transport_loss(const DeviceRuntimeError& error);

 private:
  struct TransactionFailure {
    DeviceRuntimeError error;
    bool transport = false;  // the port failed; clear: the time-out passed
  };
  struct RouteMonitor {
    Clock::time_point deadline;
    std::uint64_t generation = 0;
    GloveSide side = GloveSide::Right;
    bool online = false;
    bool stream_wanted = false;
    std::uint8_t stream_id = 0;
  };
  enum class PassEnd : std::uint8_t { Continue, Stop };

  std::expected<PassEnd, DeviceRuntimeError> serve(ReceiverBrokerRequest request, bool& ran_command);
  std::expected<ZorpFrame, TransactionFailure> transaction(std::uint8_t code, ByteView payload,
                                                           std::chrono::nanoseconds timeout);
  // One batch of a transaction's read: the reply, if the batch holds it.
  std::optional<ZorpFrame> match_reply(std::vector<ZorpDeframedItem>& items, std::uint8_t code,
                                       std::uint8_t sequence);
  void dispatch_frames(std::vector<ZorpDeframedItem>& items);
  void handle_notify(ZorpFrame& frame);
  void apply(const ReceiverBrokerRequest::MonitorRoute& request);
  // The first due route, checked; whether there was one.
  std::expected<bool, DeviceRuntimeError> check_due_route();
  std::expected<void, DeviceRuntimeError> check_route(const std::string& route, RouteMonitor& entry);
  std::expected<void, DeviceRuntimeError> stop_route_stream(const std::string& route, std::uint8_t stream_id);

  std::unique_ptr<SerialEndpoint> endpoint_;
  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<ReceiverEventChannels> events_;
  std::shared_ptr<PeerHealthQueue> peer_health_;
  ReceiverBrokerShared epochs_;
  std::shared_ptr<RouteMonitorGenerations> generations_;
  std::shared_ptr<TransportLoss> transport_loss_;
  bool transport_loss_recorded_ = false;
  ZorpStreamDeframer deframer_;
  std::uint8_t sequence_ = 0;
  std::map<std::string, RouteMonitor> monitors_;
};

// The thread's body: the loop, the transport loss recorded on failure, the
// port closed, the outcome stored; the queues released on every way out.
void receiver_broker_thread_main(BrokerWorker& worker, ThreadOutcome& outcome);

}  // namespace movra::receiver_broker_detail
