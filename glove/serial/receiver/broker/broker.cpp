// The receiver broker's start, shutdown and handle: the requesting side of
// the broker thread (worker.cpp).
#include "glove/serial/receiver/broker/broker.hpp"

#include <string>
#include <utility>

#include "glove/serial/receiver/broker/worker.hpp"
#include "platform/invariant.hpp"
#include "platform/thread.hpp"

namespace movra {

using namespace receiver_broker_detail;

// What shutdown() needs once the thread runs. The outcome and the request channel are shared with
// the running side, so they stay valid whichever side lets go first.
struct ReceiverBroker::Thread {
  platform::Thread thread;
  std::shared_ptr<ThreadOutcome> outcome;
  std::shared_ptr<RequestChannel> requests;
};

std::expected<std::pair<ReceiverBroker, ReceiverEventQueue>, DeviceRuntimeError> ReceiverBroker::start(
    std::unique_ptr<SerialEndpoint> endpoint, ReceiverBrokerShared epochs) {
  // Opened before anything else is created, so a port that fails to open leaves no thread or
  // channel behind.
  if (auto opened = endpoint->open(); !opened) return std::unexpected(std::move(opened.error()));

  auto requests = std::make_shared<RequestChannel>();
  // A waker is optional: if it cannot be created or attached, the broker starts without one. This
  // has to happen here, while the endpoint is still owned and no other thread can see requests.
  if (auto waker = platform::SerialReadWaker::create(); waker && endpoint->wake_reads_with(*waker)) {
    requests->waker = std::move(*waker);
  }
  auto channels = std::make_shared<ReceiverEventChannels>();
  auto peer_health = std::make_shared<PeerHealthQueue>(channels);
  auto transport_loss = std::make_shared<TransportLoss>();
  auto generations = std::make_shared<RouteMonitorGenerations>();
  auto outcome = std::make_shared<ThreadOutcome>();

  auto worker = std::make_shared<BrokerWorker>(std::move(endpoint), requests, channels, peer_health,
                                               std::move(epochs), generations, transport_loss);
  // The closures hold shared pointers by value, so the worker and its outcome live as long as the
  // thread needs them, even after this function returns. A panic only sets a flag, which
  // shutdown() turns into an error.
  auto spawned = platform::spawn_thread(
      platform::ThreadOptions{}, [worker, outcome] { receiver_broker_thread_main(*worker, *outcome); },
      [outcome](std::string_view) { outcome->panicked.store(true, std::memory_order_release); });
  if (!spawned) throw InvariantFailure("failed to spawn thread");

  // The worker already has its own references, so the local ones can be moved away. The request
  // channel is copied into the handle first because the Thread takes the local pointer last.
  ReceiverBroker broker;
  broker.handle_.requests_ = std::make_shared<RequestQueue>(requests);
  broker.handle_.transport_loss_ = std::move(transport_loss);
  broker.handle_.generations_ = std::move(generations);
  broker.thread_ =
      std::make_unique<Thread>(Thread{std::move(*spawned), std::move(outcome), std::move(requests)});
  return std::pair{std::move(broker), ReceiverEventQueue(std::move(channels), std::move(peer_health))};
}

// Moving empties the source's thread_, so its destructor finds nothing to stop. start() relies on
// this when it moves the broker into the returned pair.
ReceiverBroker::ReceiverBroker(ReceiverBroker&&) noexcept = default;

// The current thread is stopped and joined before its handle is replaced, so assignment can block.
// Without the self check, assigning a broker to itself would shut it down.
ReceiverBroker& ReceiverBroker::operator=(ReceiverBroker&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    handle_ = std::move(other.handle_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Joins the thread and drops its error; a caller who wants the error must call shutdown() first.
ReceiverBroker::~ReceiverBroker() { (void)shutdown(); }

// Stops the thread, waits for it and returns the error it ended with. Taking thread_ out first
// makes a repeated call return success at once, so an error is reported a single time.
std::expected<void, DeviceRuntimeError> ReceiverBroker::shutdown() {
  if (!thread_) return {};
  auto thread = std::move(thread_);
  // A thread that already ended refuses the request; that is fine.
  (void)thread->requests->channel.send(ReceiverBrokerRequest{ReceiverBrokerRequest::Shutdown{}});
  // Woken only after the request is queued, so the thread finds it when it looks.
  thread->requests->wake();
  thread->thread.join();
  // Checked before the result, which a panicked thread may not have written.
  if (thread->outcome->panicked.load(std::memory_order_acquire)) {
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverBrokerThreadPanicked)));
  }
  auto result = thread->outcome->result.lock_ignoring_poison();
  // An empty result, with no outcome recorded, counts as success just like a stored one without an
  // error.
  if (*result && !**result) return std::unexpected(std::move((*result)->error()));
  return {};
}

// Sends one command to the broker thread and blocks until its reply arrives. The timeout travels
// with the command for the thread to apply; the wait on the slot has none of its own.
std::expected<ZorpFrame, DeviceRuntimeError> ReceiverBrokerHandle::request(
    std::uint8_t code, ByteView payload, std::chrono::nanoseconds timeout) const {
  // Checked here so that a caller's mistake stops the caller, not the
  // broker thread every other caller depends on.
  if (payload.size() > ZORP_MAX_PAYLOAD_SIZE) {
    throw InvariantFailure("assertion failed: payload.len() <= ZORP_MAX_PAYLOAD_SIZE");
  }
  auto slot = std::make_shared<ReplySlot>();
  ReceiverBrokerRequest request{
      ReceiverBrokerRequest::Command{.reply = ReplySender(slot),
                                     .payload = Bytes(payload.begin(), payload.end()),
                                     .timeout = timeout,
                                     .code = code}};
  // A refused send means the command was never queued. That differs from the later error, where it
  // was queued but the thread ended without answering.
  if (!requests_->channel->channel.send(std::move(request))) {
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverBrokerNotRunning)));
  }
  requests_->channel->wake();
  auto outcome = slot->channel.recv();
  if (!outcome)
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverBrokerStoppedWithoutResponse)));
  return std::move(*outcome);
}

// Queues the change and returns without waiting, so success means accepted, not applied. The
// generation is advanced before sending: if it becomes 5, a report still carrying 4 is outdated at
// once, even before the thread handles the request.
std::expected<void, DeviceRuntimeError> ReceiverBrokerHandle::monitor_route(std::string_view route_name,
                                                                            std::uint8_t stream_id,
                                                                            GloveSide side, bool online,
                                                                            bool stream_wanted,
                                                                            bool monitor) const {
  const std::uint64_t generation = generations_->advance(route_name);
  ReceiverBrokerRequest request{ReceiverBrokerRequest::MonitorRoute{.route_name = std::string(route_name),
                                                                    .generation = generation,
                                                                    .side = side,
                                                                    .online = online,
                                                                    .stream_wanted = stream_wanted,
                                                                    .monitor = monitor,
                                                                    .stream_id = stream_id}};
  if (!requests_->channel->channel.send(std::move(request))) {
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverBrokerNotRunning)));
  }
  requests_->channel->wake();
  return {};
}

// Clears the loss under the lock, so of several callers one gets it and the rest see none.
std::optional<DeviceRuntimeError> ReceiverBrokerHandle::take_transport_loss() const {
  auto loss = transport_loss_->loss.lock(kTransportLossLockPoisoned);
  return std::exchange(*loss, std::nullopt);
}

// Returns a copy and leaves the loss for take_transport_loss().
std::optional<DeviceRuntimeError> ReceiverBrokerHandle::pending_transport_loss() const {
  return *transport_loss_->loss.lock(kTransportLossLockPoisoned);
}

// Reads a separate flag without the lock, and taking the loss does not reset it here, so this can
// stay true after the error itself has been collected.
bool ReceiverBrokerHandle::port_lost() const noexcept {
  return transport_loss_->recorded.load(std::memory_order_acquire);
}

// Lets a consumer drop reports queued before the latest monitor_route() call for the same route.
bool ReceiverBrokerHandle::is_report_current(const PeerHealthReport& report) const {
  return generations_->is_current(report.route_name, report.generation);
}

}  // namespace movra
