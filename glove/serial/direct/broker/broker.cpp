// The direct broker thread: its passes, its ends, and how it is started and
// stopped.

#include "glove/serial/direct/broker/broker.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "glove/zorp/stream.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

std::atomic<std::uint64_t> last_broker_generation{0};

constexpr std::chrono::milliseconds idle_pause{1};

// Everything the broker thread owns alone.
class BrokerLoop {
 public:
  BrokerLoop(std::unique_ptr<SerialEndpoint> endpoint, ChannelReceiver<DirectBrokerRequest> requests,
             DirectBrokerQueueSenders queues, std::shared_ptr<DirectBrokerShared> shared,
             std::shared_ptr<std::atomic<bool>> stop_requested, std::uint64_t generation,
             std::optional<DirectHapticsPublisher> haptics_publisher)
      : endpoint_(std::move(endpoint)),
        requests_(std::move(requests)),
        queues_(std::move(queues)),
        shared_(std::move(shared)),
        stop_requested_(std::move(stop_requested)),
        generation_(generation),
        haptics_publisher_(std::move(haptics_publisher)),
        mode_(haptics_publisher_ ? RoutingMode::Tolerant : RoutingMode::StrictUnsynchronised) {}

  // The completion value of the thread.
  DirectBrokerCompletion thread_main(std::atomic<bool>& panicked) {
    DirectBrokerCompletion completion;
    try {
      run();
    } catch (...) {
      panicked.store(true, std::memory_order_release);
      shared_->transport_failed.store(true, std::memory_order_release);
      try {
        *shared_->terminal.lock_ignoring_poison() =
            GloveControlError(GloveControlError::SerialDisconnected{"broker worker panicked"});
      } catch (...) {
      }
      if (endpoint_) endpoint_->close();
      completion.failure = "glove receive thread panicked";
    }
    release();
    return completion;
  }

 private:
  bool stopping() const noexcept { return stop_requested_->load(std::memory_order_acquire); }

  void run() {
    for (;;) {
      if (stopping()) return finish_on_shutdown();
      expire_pending(pending_, MonotonicClock::now());

      bool did_work = false;
      for (std::size_t taken = 0; taken < direct_requests_per_pass; ++taken) {
        auto request = requests_.try_recv();
        if (!request) break;                          // empty, or every sender gone: the broker reads on
        if (stopping()) return finish_on_shutdown();  // the request in hand goes unanswered
        expire_pending(pending_, MonotonicClock::now());
        did_work = true;
        if (request->generation() != generation_) {
          reject_stale_generation(std::move(*request));
          continue;
        }
        if (!std::visit([&](auto& r) { return serve(r); }, request->value)) return;
      }

      if (stopping()) return finish_on_shutdown();
      auto read = endpoint_->read();
      if (!read) {
        return fail_link(GloveControlError(GloveControlError::SerialReadFailed{read.error().message()}));
      }
      if (!*read) {
        if (!did_work) std::this_thread::sleep_for(idle_pause);
      } else {
        process_chunk(**read);
      }
      malformed_seen_for_new_ = malformed_seen_;
    }
  }

  void reject_stale_generation(DirectBrokerRequest request) {
    std::visit(
        [](auto& r) {
          using R = std::remove_cvref_t<decltype(r)>;
          if constexpr (std::is_same_v<R, DirectBrokerRequest::Control>) {
            (void)r.reply.try_send(std::unexpected(GloveControlError(
                GloveControlError::SerialDisconnected{std::string(stale_broker_generation)})));
          }
        },
        request.value);
  }

  // False when the link failed and the loop must return.
  bool serve(DirectBrokerRequest::Control& request) {
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(
          std::unexpected(GloveControlError(GloveControlError::CommandTimeout{request.command})));
      return true;
    }
    if (pending_) {
      (void)request.reply.try_send(std::unexpected(GloveControlError(GloveControlError::DeviceBusy{})));
      return true;
    }
    const std::string& line = request.line;
    auto written =
        endpoint_->write(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!written) {
      GloveControlError failure(GloveControlError::SerialWriteFailed{written.error().message()});
      (void)request.reply.try_send(std::unexpected(failure));
      fail_link(std::move(failure));
      return false;
    }
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(
          std::unexpected(GloveControlError(GloveControlError::CommandTimeout{request.command})));
      return true;
    }
    request.malformed_frame->store(malformed_seen_for_new_, std::memory_order_release);
    pending_ = PendingControlRequest{
        .reply = std::move(request.reply),
        .deadline = request.deadline,
        .command = request.command,
        .malformed_frame = request.malformed_frame,
    };
    return true;
  }

  void process_chunk(const Bytes& chunk) {
    if (mode_ == RoutingMode::StrictUnsynchronised && !chunk.empty()) {
      malformed_seen_ = true;
      if (pending_) pending_->malformed_frame->store(true, std::memory_order_release);
    }
    for (DirectStreamItem& item : splitter_.push(chunk)) {
      if (item.malformed()) {
        if (mode_ == RoutingMode::StrictSynchronised && pending_) {
          answer_pending(pending_, std::unexpected(GloveControlError(GloveControlError::MalformedResponse{
                                       "malformed glove stream frame"})));
        } else {
          queues_.offer_code(DirectTrafficCode::MalformedMessage);
        }
        continue;
      }
      const bool malformed =
          route_stream_item(std::move(item), RoutingTarget{shared_->telemetry_epoch, pending_, queues_},
                            mode_, MonotonicClock::now());
      if (mode_ == RoutingMode::StrictUnsynchronised && !malformed) {
        mode_ = RoutingMode::StrictSynchronised;
        malformed_seen_ = false;
        if (pending_) pending_->malformed_frame->store(false, std::memory_order_release);
      }
    }
  }

  void finish_on_shutdown() {
    answer_pending(pending_, std::unexpected(GloveControlError(GloveControlError::SerialDisconnected{
                                 std::string(broker_shutdown_detail)})));
    endpoint_->close();
  }

  // Every endpoint failure ends here; the loop then returns success, the
  // failure travelling through the terminal state and the flag.
  void fail_link(GloveControlError error) {
    shared_->transport_failed.store(true, std::memory_order_release);
    answer_pending(pending_, std::unexpected(error));
    *shared_->terminal.lock(broker_terminal_lock_poisoned) = std::move(error);
    endpoint_->close();
  }

  // Lets go of the endpoint and of every end the thread holds, so requesters
  // and the receive side see closed channels. Requests still queued are
  // dropped unanswered: their reply channels close with them.
  void release() noexcept {
    endpoint_.reset();
    pending_.reset();
    requests_.close_and_drain();
    queues_.close();
  }

  std::unique_ptr<SerialEndpoint> endpoint_;
  ChannelReceiver<DirectBrokerRequest> requests_;
  DirectBrokerQueueSenders queues_;
  std::shared_ptr<DirectBrokerShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::uint64_t generation_;
  std::optional<DirectHapticsPublisher> haptics_publisher_;
  RoutingMode mode_;
  DirectStreamSplitter splitter_;
  PendingSlot pending_;
  bool malformed_seen_ = false;
  bool malformed_seen_for_new_ = false;
};

}  // namespace

std::optional<GloveControlError> DirectBrokerHandle::terminal_error() const {
  return *shared_->terminal.lock(broker_terminal_lock_poisoned);
}

bool DirectBrokerHandle::is_terminal() const {
  return shared_->terminal.lock(broker_terminal_lock_poisoned)->has_value();
}

GloveControlError DirectBrokerHandle::terminal_or_stopped() const {
  if (auto recorded = terminal_error()) return std::move(*recorded);
  return GloveControlError(GloveControlError::SerialDisconnected{std::string(broker_stopped_detail)});
}

void DirectBrokerHandle::close_with(std::string_view reason) const {
  auto terminal = shared_->terminal.lock(broker_terminal_lock_poisoned);
  if (!terminal->has_value())
    *terminal = GloveControlError(GloveControlError::SerialDisconnected{std::string(reason)});
}

void DirectBrokerHandle::mark_control_timeout() const { close_with(control_timeout_detail); }

DirectControlReply DirectBrokerHandle::transact(GloveCommand command, std::string_view text,
                                                std::chrono::nanoseconds timeout) const {
  if (auto recorded = terminal_error()) return std::unexpected(std::move(*recorded));
  const auto deadline = MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(timeout);
  auto [reply_tx, reply_rx] = make_channel<DirectControlReply>(1);
  DirectBrokerRequest::Control control;
  control.command = command;
  control.generation = generation_;
  control.deadline = deadline;
  control.line = terminated_line(text);
  control.reply = std::move(reply_tx);
  const auto malformed_frame = control.malformed_frame;
  if (auto sent = submit(DirectBrokerRequest{std::move(control)}); !sent) {
    if (sent.error().reason == ChannelRefusal::full) {
      return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
    }
    return std::unexpected(terminal_or_stopped());
  }

  auto reply = reply_rx.recv_until(deadline);
  if (!reply && reply.error() == NoValue::closed) return std::unexpected(terminal_or_stopped());
  const bool timed_out =
      !reply || (!*reply && reply->error().get_if<GloveControlError::CommandTimeout>() != nullptr);
  if (!timed_out) return std::move(*reply);
  mark_control_timeout();
  if (malformed_frame->load(std::memory_order_acquire)) {
    return std::unexpected(
        GloveControlError(GloveControlError::MalformedResponse{std::string(malformed_stream_frame)}));
  }
  return std::unexpected(GloveControlError(GloveControlError::CommandTimeout{command}));
}

DirectControlReply DirectBrokerHandle::request(GloveCommand command, std::string_view text,
                                               std::chrono::nanoseconds timeout) const {
  std::shared_lock gate(shared_->control_gate, std::try_to_lock);
  if (!gate.owns_lock()) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  auto exchange = shared_->control_lock.try_lock();
  if (!exchange) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  return transact(command, text, timeout);
}

DirectGloveBroker DirectGloveBroker::spawn(std::unique_ptr<SerialEndpoint> endpoint,
                                           std::optional<DirectHapticsPublisher> haptics_publisher) {
  const std::uint64_t generation = last_broker_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [request_tx, request_rx] = make_channel<DirectBrokerRequest>(direct_request_capacity);
  auto queues = make_direct_broker_queues();
  auto [completion_tx, completion_rx] = make_channel<DirectBrokerCompletion>(1);

  DirectGloveBroker broker;
  broker.handle_.requests_ = std::move(request_tx);
  broker.handle_.shared_ = std::make_shared<DirectBrokerShared>();
  broker.handle_.queues_ = std::move(queues.receivers);
  broker.handle_.generation_ = generation;
  broker.completion_ = std::make_unique<ChannelReceiver<DirectBrokerCompletion>>(std::move(completion_rx));
  broker.stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  broker.panicked_ = std::make_shared<std::atomic<bool>>(false);

  auto loop = std::make_shared<BrokerLoop>(std::move(endpoint), std::move(request_rx),
                                           std::move(queues.senders), broker.handle_.shared_,
                                           broker.stop_requested_, generation, std::move(haptics_publisher));
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{},
      [loop, panicked = broker.panicked_, completion = std::move(completion_tx)]() mutable {
        DirectBrokerCompletion value = loop->thread_main(*panicked);
        loop.reset();  // the port is released before the completion is sent
        (void)completion.try_send(std::move(value));
        completion.reset();
      });
  if (!thread) throw InvariantFailure("failed to spawn thread");
  broker.worker_ = std::make_unique<platform::Thread>(std::move(*thread));
  return broker;
}

DirectGloveBroker& DirectGloveBroker::operator=(DirectGloveBroker&& other) noexcept {
  if (this != &other) {
    (void)shutdown(false);
    handle_ = std::move(other.handle_);
    completion_ = std::move(other.completion_);
    stop_requested_ = std::move(other.stop_requested_);
    panicked_ = std::move(other.panicked_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

DirectGloveBroker::~DirectGloveBroker() {
  try {
    (void)shutdown(false);
  } catch (...) {
  }
}

std::expected<void, DeviceRuntimeError> DirectGloveBroker::shutdown(bool detach_on_timeout) {
  if (!worker_) return {};
  stop_requested_->store(true, std::memory_order_release);
  {
    auto terminal = handle_.shared_->terminal.lock(broker_terminal_lock_poisoned);
    if (!terminal->has_value()) {
      *terminal =
          GloveControlError(GloveControlError::SerialDisconnected{std::string(broker_shutdown_detail)});
    }
  }
  if (!completion_)
    return std::unexpected(DeviceRuntimeError("glove broker completion channel is unavailable"));

  auto value = completion_->recv_until(MonotonicClock::now() + direct_broker_shutdown_wait);
  if (!value && value.error() == NoValue::empty) {
    if (detach_on_timeout) {
      completion_.reset();
      worker_->detach();
      worker_.reset();
    }
    return std::unexpected(DeviceRuntimeError("glove broker shutdown timed out"));
  }
  completion_.reset();
  if (!worker_) throw InvariantFailure("glove broker worker checked above");
  worker_->join();
  worker_.reset();
  if (panicked_->load(std::memory_order_acquire)) {
    return std::unexpected(DeviceRuntimeError("glove receive thread panicked"));
  }
  if (!value) return std::unexpected(DeviceRuntimeError("glove broker stopped without reporting completion"));
  if (value->failure) return std::unexpected(DeviceRuntimeError(*value->failure));
  return {};
}

}  // namespace movra
