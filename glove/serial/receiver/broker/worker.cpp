// The receiver broker thread: command transactions, idle reads, Notify
// forwarding and route checks.
#include "glove/serial/receiver/broker/worker.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "glove/serial/receiver/protocol.hpp"
#include "glove/zorp/snapshot.hpp"

namespace movra::receiver_broker_detail {
namespace {

// Requests taken in one pass, so that reading the port is never starved.
constexpr std::size_t kRequestsPerPass = 8;
constexpr auto kIdlePause = std::chrono::milliseconds{1};

constexpr std::uint8_t kNotifyClass = 0x03;
constexpr std::size_t kSnapshotSideOffset = 9;

std::string timed_out_text(std::uint8_t code) {
  char text[40];
  std::snprintf(text, sizeof text, "receiver command 0x%02x timed out", static_cast<unsigned>(code));
  return text;
}

bool is_stream_reply(ByteView payload, std::uint8_t stream_id, std::uint8_t enable) {
  return payload.size() == 3 && payload[0] == 0 && payload[1] == stream_id && payload[2] == enable;
}

}  // namespace

BrokerWorker::BrokerWorker(std::unique_ptr<SerialEndpoint> endpoint, std::shared_ptr<RequestChannel> requests,
                           std::shared_ptr<ReceiverEventChannels> events,
                           std::shared_ptr<PeerHealthQueue> peer_health, ReceiverBrokerShared epochs,
                           std::shared_ptr<RouteMonitorGenerations> generations,
                           std::shared_ptr<TransportLoss> transport_loss)
    : endpoint_(std::move(endpoint)),
      requests_(std::move(requests)),
      events_(std::move(events)),
      peer_health_(std::move(peer_health)),
      epochs_(std::move(epochs)),
      generations_(std::move(generations)),
      transport_loss_(std::move(transport_loss)) {}

void BrokerWorker::record_transport_loss(const DeviceRuntimeError& error) {
  if (std::exchange(transport_loss_recorded_, true)) return;
  *transport_loss_->loss.lock(kTransportLossLockPoisoned) = error;
  transport_loss_->recorded.store(true, std::memory_order_release);
}

std::expected<void, DeviceRuntimeError> BrokerWorker::run() {
  for (;;) {
    bool took_request = false;
    bool ran_command = false;
    for (std::size_t taken = 0; taken < kRequestsPerPass; ++taken) {
      auto request = requests_->channel.try_recv();
      if (!request) {
        // Every handle gone: nobody can ask anything any more.
        if (request.error() == NoValue::closed) return {};
        break;
      }
      took_request = true;
      auto served = serve(std::move(*request), ran_command);
      if (!served) return std::unexpected(std::move(served.error()));
      if (*served == PassEnd::Stop) return {};
    }

    bool read_bytes = false;
    if (!ran_command) {
      auto read = endpoint_->read();
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read) {
        read_bytes = true;
        auto items = deframer_.push(**read);
        dispatch_frames(items);
      }
    }

    auto checked = check_due_route();
    if (!checked) return std::unexpected(std::move(checked.error()));

    if (!took_request && !ran_command && !read_bytes && !*checked) std::this_thread::sleep_for(kIdlePause);
  }
}

void BrokerWorker::finish() noexcept {
  monitors_.clear();
  // Closed first, so that no request can slip in after the drain.
  requests_->channel.close();
  while (requests_->channel.try_recv()) {
  }
  events_->close();
}

std::expected<BrokerWorker::PassEnd, DeviceRuntimeError> BrokerWorker::serve(ReceiverBrokerRequest request,
                                                                             bool& ran_command) {
  if (auto* monitor = std::get_if<ReceiverBrokerRequest::MonitorRoute>(&request.value)) {
    apply(*monitor);
    return PassEnd::Continue;
  }
  if (std::holds_alternative<ReceiverBrokerRequest::Shutdown>(request.value)) return PassEnd::Stop;

  auto& command = std::get<ReceiverBrokerRequest::Command>(request.value);
  ran_command = true;
  auto outcome = transaction(command.code, command.payload, command.timeout);
  if (outcome) {
    command.reply.send(std::move(*outcome));
    return PassEnd::Continue;
  }
  if (outcome.error().transport) record_transport_loss(outcome.error().error);
  command.reply.send(std::unexpected(outcome.error().error));
  if (outcome.error().transport) return std::unexpected(std::move(outcome.error().error));
  return PassEnd::Continue;
}

std::expected<ZorpFrame, BrokerWorker::TransactionFailure> BrokerWorker::transaction(
    std::uint8_t code, ByteView payload, std::chrono::nanoseconds timeout) {
  // Every transaction takes a sequence, whatever its outcome.
  const std::uint8_t sequence = sequence_++;
  const Bytes frame =
      encode_zorp_frame(kReceiverRequestClass, kReceiverCommandChannel, code, sequence, payload);
  if (auto written = endpoint_->write(frame); !written) {
    return std::unexpected(TransactionFailure{std::move(written.error()), true});
  }
  // Compared between reads only: the transaction may run past it by up to
  // one read time-out.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto read = endpoint_->read();
    if (!read) return std::unexpected(TransactionFailure{std::move(read.error()), true});
    if (!*read) continue;
    auto items = deframer_.push(**read);
    if (auto reply = match_reply(items, code, sequence)) return std::move(*reply);
  }
  return std::unexpected(TransactionFailure{DeviceRuntimeError(timed_out_text(code)), false});
}

std::optional<ZorpFrame> BrokerWorker::match_reply(std::vector<ZorpDeframedItem>& items, std::uint8_t code,
                                                   std::uint8_t sequence) {
  std::optional<ZorpFrame> reply;
  // The whole batch is handled after the reply too: Notify frames that came
  // with it still reach the receive side.
  for (auto& item : items) {
    auto* frame = std::get_if<ZorpFrame>(&item.value);
    if (frame == nullptr) {
      events_->offer_traffic(ReceiverTrafficCode::MalformedFrame);
    } else if (!reply && frame->message_class == kReceiverReplyClass &&
               frame->channel == kReceiverCommandChannel && frame->code == code &&
               frame->sequence == sequence) {
      reply = std::move(*frame);
    } else if (frame->message_class == kNotifyClass) {
      handle_notify(*frame);
    }  // a late or doubled reply, another code or class: dropped
  }
  return reply;
}

void BrokerWorker::dispatch_frames(std::vector<ZorpDeframedItem>& items) {
  for (auto& item : items) {
    auto* frame = std::get_if<ZorpFrame>(&item.value);
    if (frame == nullptr) {
      events_->offer_traffic(ReceiverTrafficCode::MalformedFrame);
    } else if (frame->message_class == kNotifyClass) {
      handle_notify(*frame);
    }  // a reply outside a transaction: dropped
  }
}

void BrokerWorker::handle_notify(ZorpFrame& frame) {
  if (frame.channel != snapshot_channel || frame.code != snapshot_code ||
      frame.payload.size() != high_rate_snapshot_size) {
    events_->offer_traffic(ReceiverTrafficCode::InvalidNotify);
    return;
  }
  GloveSide side;
  switch (frame.payload[kSnapshotSideOffset]) {
    case 0:
      side = GloveSide::Right;
      break;
    case 1:
      side = GloveSide::Left;
      break;
    default:
      events_->offer_traffic(ReceiverTrafficCode::InvalidSnapshotSide);
      return;
  }
  const auto refreshed = Clock::now() + kRouteSilenceLimit;
  for (auto& [route, monitor] : monitors_) {
    if (monitor.side == side && monitor.online) monitor.deadline = refreshed;
  }
  const StreamEpoch& epoch = side == GloveSide::Right ? epochs_.right : epochs_.left;
  auto offered = events_->snapshots.try_send(ReceiverSnapshot{std::move(frame.payload), epoch.value(), side});
  // A receive side that is gone gets nothing, not even the code.
  if (!offered && offered.error().reason == ChannelRefusal::full) {
    events_->offer_traffic(ReceiverTrafficCode::NotifyQueueFull);
  }
}

void BrokerWorker::apply(const ReceiverBrokerRequest::MonitorRoute& request) {
  if (!generations_->is_current(request.route_name, request.generation)) return;
  if (!request.monitor) {
    monitors_.erase(request.route_name);
    return;
  }
  const auto now = Clock::now();
  // An offline peer is due at once.
  monitors_[request.route_name] = RouteMonitor{
      .deadline = request.online ? now + kRouteSilenceLimit : now,
      .generation = request.generation,
      .side = request.side,
      .online = request.online,
      .stream_wanted = request.stream_wanted,
      .stream_id = request.stream_id,
  };
}

std::expected<bool, DeviceRuntimeError> BrokerWorker::check_due_route() {
  const auto now = Clock::now();
  for (auto& [route, monitor] : monitors_) {
    if (monitor.deadline > now) continue;
    // A copy: the check may remove the entry, and with it the key.
    const std::string name = route;
    auto checked = check_route(name, monitor);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return true;
  }
  return false;
}

std::expected<void, DeviceRuntimeError> BrokerWorker::check_route(const std::string& route,
                                                                  RouteMonitor& entry) {
  const std::uint64_t generation = entry.generation;
  const bool was_online = entry.online;
  const bool wanted = entry.stream_wanted;
  const GloveSide side = entry.side;
  const std::uint8_t stream_id = entry.stream_id;

  if (!generations_->is_current(route, generation)) {
    monitors_.erase(route);
    return {};
  }
  auto payload = encode_route_name_payload(route);
  if (!payload) return std::unexpected(DeviceRuntimeError(payload.error().message()));

  // Notifications read during these transactions only move deadlines; the
  // entry itself stays in place.
  auto topology = transaction(static_cast<std::uint8_t>(ReceiverCommand::GloveQueryTopology), *payload,
                              kReceiverCommandTimeout);
  if (!topology && topology.error().transport) return std::unexpected(std::move(topology.error().error));
  std::optional<ZorpFrame> profiles;
  if (topology) {
    auto reply = transaction(static_cast<std::uint8_t>(ReceiverCommand::GloveQueryDataProfiles), *payload,
                             kReceiverCommandTimeout);
    if (!reply && reply.error().transport) return std::unexpected(std::move(reply.error().error));
    if (reply) profiles = std::move(*reply);
  }
  bool healthy = false;
  if (topology && profiles) {
    auto peer = parse_route_glove_peer(route, topology->payload, profiles->payload);
    healthy = peer && peer->side == side && peer->stream_id == stream_id;
  }

  if (!generations_->is_current(route, generation)) {
    monitors_.erase(route);
    return {};
  }
  auto now = Clock::now();
  // A snapshot of the side arrived while the queries ran: the peer is alive.
  if (was_online && entry.online && entry.deadline > now) return {};

  if (!was_online && healthy && wanted) {
    auto enable = encode_route_command_payload(stream_id, 1, route);
    if (!enable) return std::unexpected(DeviceRuntimeError(enable.error().message()));
    auto reply = transaction(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *enable,
                             kReceiverCommandTimeout);
    if (!reply && reply.error().transport) return std::unexpected(std::move(reply.error().error));
    now = Clock::now();
    if (!reply || !is_stream_reply(reply->payload, stream_id, 1)) {
      // Still offline; tried again later.
      entry.deadline = now + kRouteSilenceLimit;
      return {};
    }
    if (!generations_->is_current(route, generation)) {
      // Superseded while the enable was on its way: take it back at once.
      auto stopped = stop_route_stream(route, stream_id);
      monitors_.erase(route);
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      return {};
    }
  }

  if (healthy != was_online &&
      !generations_->report_health(*peer_health_, route, generation, healthy, wanted)) {
    // Superseded, or the queue refused a new route: report again next time.
    if (entry.generation == generation) entry.deadline = now + kRouteSilenceLimit;
    return {};
  }
  if (healthy && !wanted) {
    monitors_.erase(route);
    return {};
  }
  if (entry.generation == generation) {
    entry.online = healthy;
    entry.deadline = now + kRouteSilenceLimit;
  }
  return {};
}

std::expected<void, DeviceRuntimeError> BrokerWorker::stop_route_stream(const std::string& route,
                                                                        std::uint8_t stream_id) {
  auto disable = encode_route_command_payload(stream_id, 0, route);
  if (!disable) return std::unexpected(DeviceRuntimeError(disable.error().message()));
  auto reply = transaction(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *disable,
                           kReceiverCommandTimeout);
  // Any answer, or none, counts as done; only a failing port matters.
  if (!reply && reply.error().transport) return std::unexpected(std::move(reply.error().error));
  return {};
}

void receiver_broker_thread_main(BrokerWorker& worker, ThreadOutcome& outcome) {
  // Runs on every way out, a failure that escapes the loop included, so that
  // no requester and no receive side waits for a thread that is gone.
  struct Finish {
    BrokerWorker& worker;
    ~Finish() { worker.finish(); }
  } finish{worker};

  auto result = worker.run();
  if (!result) worker.record_transport_loss(result.error());
  worker.close_endpoint();
  *outcome.result.lock_ignoring_poison() = std::move(result);
}

}  // namespace movra::receiver_broker_detail
