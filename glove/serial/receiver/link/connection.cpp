// The receiver connection's start and stop, its receive loop and the
// publication of snapshots and traffic diagnostics.
#include "glove/serial/receiver/link/connection.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "glove/zorp/snapshot.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Drains the queues a receiver broker fills and turns their contents into telemetry, health
// records and warnings. start_receiver_connection copies the stream epochs out of the source
// table, starts the broker with them and hands the broker's events to a new thread, which polls
// until its stop flag is set. Snapshots and traffic codes go through the source table and health
// reports through a table of their own; the thread locks these shared tables for one item at a
// time, not for a whole pass. Teardown shuts the broker down first, then joins the thread.
constexpr int kPerPass = 16;

// The callers hold the source table's lock, since the processor belongs to a binding inside that
// table.
void reject(GloveFrameProcessor& processor, std::string_view message, std::string_view reason,
            const std::string& error) {
  json::Object fields;
  fields["reason"] = std::string(reason);
  fields["error"] = error;
  processor.publish_diagnostic(DiagnosticLevel::Warning, "glove_frame_rejected", message, std::move(fields));
}

// The pointer leads into the table, so it may be used only while the caller holds the table's
// lock. If two bindings had the same side, the map's iteration order would decide which one is
// found.
ReceiverSourceBinding* find_side(std::unordered_map<std::string, ReceiverSourceBinding>& table,
                                 GloveSide side) {
  for (auto& [id, binding] : table) {
    if (binding.route.side == side) return &binding;
  }
  return nullptr;
}

struct TrafficDiagnostic {
  std::string_view code;
  std::string_view message;
  std::string_view reason;
};

// The views refer to string literals, so the result can be kept without copying any text.
TrafficDiagnostic traffic_diagnostic(ReceiverTrafficCode code) {
  constexpr std::string_view broker = "receiver_serial_broker_diagnostic";
  constexpr std::string_view discarded = "Receiver serial broker discarded bounded asynchronous traffic";
  switch (code) {
    case ReceiverTrafficCode::MalformedFrame:
      return {broker, discarded, "malformed_zorp_frame"};
    case ReceiverTrafficCode::InvalidNotify:
      return {"receiver_notify_rejected", "Receiver Notify was not a valid HighRateSnapshot",
              "invalid_high_rate_snapshot"};
    case ReceiverTrafficCode::InvalidSnapshotSide:
      return {"receiver_notify_rejected", "Receiver HighRateSnapshot reported an invalid side",
              "invalid_snapshot_side"};
    case ReceiverTrafficCode::NotifyQueueFull:
      return {broker, discarded, "notify_queue_full"};
    case ReceiverTrafficCode::PeerHealthQueueFull:
      return {broker, discarded, "peer_health_queue_full"};
  }
  // Reached only by a value without a case above. With no default label, the compiler can warn
  // when a new enumerator is left out.
  return {broker, discarded, "unknown"};
}

void receive_loop(ReceiverEventQueue& events, ReceiverSourceTable& sources, ReceiverPeerHealthTable& health,
                  const std::atomic<bool>& stop) {
  // The flag is read once per pass, so a stop may first wait for up to 3 x 16 = 48 items. Whatever
  // is still queued when the loop ends is not published.
  while (!stop.load(std::memory_order_acquire)) {
    bool handled = false;
    // The cap keeps a steady flow of snapshots from starving the other two queues and the stop
    // check. With 40 snapshots waiting, three passes take 16, 16 and 8, and the other queues get
    // their turn in between.
    for (int i = 0; i < kPerPass; ++i) {
      auto snapshot = events.snapshots().try_recv();
      if (!snapshot) break;
      handled = true;
      publish_receiver_snapshot(sources, *snapshot);
    }
    for (int i = 0; i < kPerPass; ++i) {
      auto report = events.peer_health().pop();
      if (!report) break;
      handled = true;
      auto table = health.lock(kReceiverPeerHealthLockPoisoned);
      auto found = table->find(report->route_name);
      // Only a strictly older report is skipped: with generation 5 stored, a 4 is dropped while a
      // 5 or 6 replaces the entry. The lock is taken anew in each iteration, so this continue
      // releases it.
      if (found != table->end() && found->second.generation > report->generation) continue;
      (*table)[report->route_name] = std::move(*report);
    }
    for (int i = 0; i < kPerPass; ++i) {
      auto code = events.traffic().try_recv();
      if (!code) break;
      handled = true;
      const auto diagnostic = traffic_diagnostic(*code);
      publish_receiver_diagnostic(sources, diagnostic.code, diagnostic.message, diagnostic.reason);
    }
    // Sleeps only after a pass that found all three queues empty, so a backlog is worked off
    // without pauses and an idle thread does not spin.
    if (!handled) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

}  // namespace

ReceiverSourceBinding ReceiverSourceBinding::create(ReceiverGloveRoute route) {
  auto source = SourceId::create(route.source);
  if (!source) throw InvariantFailure("receiver glove source id is invalid");
  auto decoder = GloveDecoder::create(
      route.source, route.side,
      GloveDecoderSettings{.position_smoothing_factor = 0.35, .orientation_interpolation_factor = 0.25});
  // The route is moved away here, which is why the source id and the decoder are made from it
  // beforehand. Fields not named keep their defaults, so started is false and snapshots are
  // dropped until the caller sets it.
  return ReceiverSourceBinding{.frame_processor = GloveFrameProcessor::create(std::move(*source)),
                               .route = std::move(route),
                               .decoder = std::move(decoder),
                               .last_error = std::nullopt,
                               .stream_epoch = StreamEpoch{}};
}

// The thread held so far is stopped and joined before its flags are replaced, and its result is
// discarded. Without the self check, assigning an object to itself would stop its own thread.
ReceiverReceiveThread& ReceiverReceiveThread::operator=(ReceiverReceiveThread&& other) noexcept {
  if (this != &other) {
    (void)stop();
    stop_ = std::move(other.stop_);
    failed_ = std::move(other.failed_);
    // A moved-from optional still holds a value, so exchange empties it and the source object no
    // longer appears to own a thread.
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

ReceiverReceiveThread::~ReceiverReceiveThread() { (void)stop(); }

// A failure is reported once: thread_ is cleared before the join, so a second call returns success
// even when the first returned the error.
std::expected<void, DeviceRuntimeError> ReceiverReceiveThread::stop() {
  if (!thread_ || !stop_) return {};
  stop_->store(true, std::memory_order_release);
  auto thread = std::move(*thread_);
  thread_.reset();
  if (thread.joinable()) thread.join();
  // Read after the join, when the loop has ended.
  if (failed_->load(std::memory_order_acquire)) {
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverReceiveThreadPanicked)));
  }
  return {};
}

ReceiverReceiveThread spawn_receiver_receive_thread(ReceiverEventQueue events,
                                                    std::shared_ptr<ReceiverSourceTable> sources,
                                                    std::shared_ptr<ReceiverPeerHealthTable> health) {
  ReceiverReceiveThread receive;
  // Both flags live on the heap and are shared with the thread, so the handle can be moved while
  // the loop runs.
  receive.stop_ = std::make_shared<std::atomic<bool>>(false);
  receive.failed_ = std::make_shared<std::atomic<bool>>(false);
  // The lambda owns the queues and shares the tables and the stop flag, which keeps the references
  // passed to receive_loop valid for as long as it runs. Holding the queues through a shared_ptr
  // also keeps the lambda copyable.
  auto body = [events = std::make_shared<ReceiverEventQueue>(std::move(events)), sources = std::move(sources),
               health = std::move(health),
               stop = receive.stop_]() { receive_loop(*events, *sources, *health, *stop); };
  // The failure callback ignores its text and only sets the flag that stop() later turns into an
  // error.
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{}, std::move(body),
      [failed = receive.failed_](std::string_view) { failed->store(true, std::memory_order_release); });
  if (!thread) throw InvariantFailure("failed to spawn thread");
  receive.thread_.emplace(std::move(*thread));
  return receive;
}

// A destructor cannot return the two results, so a caller who needs them must use
// stop_receiver_connection.
ReceiverConnection::~ReceiverConnection() {
  (void)broker.shutdown();
  (void)receive.stop();
}

std::expected<ReceiverConnection, DeviceRuntimeError> start_receiver_connection(
    std::unique_ptr<SerialEndpoint> endpoint, const std::shared_ptr<ReceiverSourceTable>& sources,
    const std::shared_ptr<ReceiverPeerHealthTable>& peer_health) {
  ReceiverBrokerShared epochs;
  {
    // The lock covers only the copying and is released before the broker starts, so a slow start
    // does not block other users of the table.
    auto table = sources->lock(kReceiverSourceLockPoisoned);
    // There is one slot per side. A side without a source keeps the default epoch.
    for (const auto& [id, binding] : *table) {
      (binding.route.side == GloveSide::Right ? epochs.right : epochs.left) = binding.stream_epoch;
    }
  }
  auto started = ReceiverBroker::start(std::move(endpoint), std::move(epochs));
  if (!started) return std::unexpected(std::move(started.error()));
  auto receive = spawn_receiver_receive_thread(std::move(started->second), sources, peer_health);
  return ReceiverConnection(std::move(started->first), std::move(receive));
}

std::expected<void, DeviceRuntimeError> stop_receiver_connection(ReceiverConnection& connection) {
  // Both calls come before the first return, so the thread is joined even when the broker's
  // shutdown failed. If both fail, the thread's error is lost.
  auto broker = connection.broker.shutdown();
  auto receive = connection.receive.stop();
  if (!broker) return broker;
  return receive;
}

void publish_receiver_snapshot(ReceiverSourceTable& sources, const ReceiverSnapshot& snapshot) {
  // Parsing needs no shared state, so it is done before the lock is taken.
  auto frame = read_high_rate_snapshot(snapshot.payload);
  auto table = sources.lock(kReceiverSourceLockPoisoned);
  auto* binding = find_side(*table, snapshot.side);
  // With no glove on that side there is nowhere to send a warning, so the snapshot is dropped
  // silently, even if it did not parse.
  if (binding == nullptr) return;
  // This comes before the epoch check, so a malformed payload is reported even on a glove whose
  // stream is stopped.
  if (!frame) {
    reject(binding->frame_processor, "Receiver snapshot was not decoded into telemetry",
           "snapshot_decode_failed", frame.error());
    return;
  }
  // A snapshot queued before its stream was stopped, lost or restarted.
  if (binding->stream_epoch.value() != snapshot.epoch || !binding->started) return;
  binding->decoder.clear_failure();
  auto payload = binding->decoder.decode_raw_frame(frame->frame);
  if (!payload) {
    reject(binding->frame_processor, "Receiver snapshot was not decoded into telemetry", "decode_failed",
           payload.error().message);
    return;
  }
  auto telemetry = binding->frame_processor.build_feature_telemetry(std::move(*payload));
  // A failed build and a failed publish end in the same variable and so give the same rejection
  // reason. The table stays locked throughout, since binding points into it.
  std::expected<void, DeviceRuntimeError> published =
      telemetry ? binding->frame_processor.publish_pose(std::move(telemetry->first), telemetry->second)
                : std::unexpected(std::move(telemetry.error()));
  if (!published) {
    reject(binding->frame_processor, "Receiver snapshot telemetry could not be published",
           "process_payload_failed", published.error().message());
  }
}

void publish_receiver_diagnostic(ReceiverSourceTable& sources, std::string_view code,
                                 std::string_view message, std::string_view reason) {
  auto table = sources.lock(kReceiverSourceLockPoisoned);
  for (auto& [id, binding] : *table) {
    // Built anew for each glove, because the call below moves the fields away.
    json::Object fields;
    fields["reason"] = std::string(reason);
    binding.frame_processor.publish_diagnostic(DiagnosticLevel::Warning, code, message, std::move(fields));
  }
}

}  // namespace movra
