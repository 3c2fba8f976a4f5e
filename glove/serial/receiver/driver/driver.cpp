// The receiver driver's construction, connection and reports, streams, peer
// health, release and disconnect.
#include "glove/serial/receiver/driver/driver.hpp"

#include <algorithm>
#include <utility>

#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "glove/connection_report/connection_report.hpp"
#include "glove/serial/connection.hpp"
#include "glove/serial/receiver/driver/recovery.hpp"
#include "glove/serial/receiver/probe/probe.hpp"
#include "glove/serial/receiver/protocol.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

DeviceRuntimeError plain(std::string message) { return DeviceRuntimeError(std::move(message)); }

DeviceRuntimeError not_owned(const SourceId& source) {
  return plain("receiver does not own source " + source.text());
}

// The broker handle of a running connection; copies share the broker.
ReceiverBrokerHandle handle_of(const ReceiverConnection& connection) { return connection.broker.handle(); }

}  // namespace

// Stale is simply the inverse of started: a glove that is connected but not yet streaming reports
// connected true and stale true. The binding is read as it stands, so the caller must hold the
// source table lock.
DeviceStatus receiver_glove_device_status(const ReceiverSourceBinding& binding, double timestamp) {
  return DeviceStatus{.device_type = "glove",
                      .connected = binding.connected,
                      .stale = !binding.started,
                      .timestamp = timestamp,
                      .last_error = binding.last_error,
                      .reconnect_count = binding.reconnect_count,
                      .fields = {}};
}

// Goes out through the binding's own frame processor. Call it after the binding's fields are
// updated and while the source table is still locked, as the callers here do, so that the status
// matches the state it reports.
void publish_receiver_glove_status(ReceiverSourceBinding& binding, double timestamp) {
  binding.frame_processor.publish_status(receiver_glove_device_status(binding, timestamp));
}

void emit_receiver_identity_mismatch(DiagnosticsHub* diagnostics, std::string_view label,
                                     const DeviceRuntimeError& error) {
  const std::string message = error.message();
  // Without a hub the mismatch is dropped here; connect() still returns the same error to its
  // caller.
  if (diagnostics == nullptr) return;
  diagnostics->emit(DiagnosticEvent::create(DiagnosticLevel::Error, "receiver_identity_mismatch", message,
                                            std::nullopt, std::string(label), json::Object{}));
}

// Gives the port named in the device's connection options. Options that do not parse and options
// without a port both give nothing rather than an error, since connect() uses this just as a
// fallback label.
std::optional<std::string> configured_port_label(const DeviceSpec& device) {
  auto options = parse_serial_connection_options(device.connection);
  if (!options || !options->port) return std::nullopt;
  return *options->port;
}

// --- construction and attachment ---

std::expected<std::unique_ptr<ReceiverPhysicalDriver>, DeviceRuntimeError> ReceiverPhysicalDriver::create(
    std::string physical_id, std::string receiver_sn, DeviceSpec device_spec, DeviceSpec recovery_device_spec,
    std::vector<ReceiverGloveRoute> gloves, std::shared_ptr<SerialFactoryLock> serial_factory) {
  // One or two gloves are accepted. Together with the side check below, a pair must be one left
  // and one right.
  if (gloves.empty() || gloves.size() > 2)
    return std::unexpected(plain(std::string(kReceiverSourceCountInvalid)));
  auto sources = std::make_shared<ReceiverSourceTable>();
  {
    auto table = sources->lock(kReceiverSourceLockPoisoned);
    for (auto& glove : gloves) {
      // Compares against the gloves already entered, so the second glove of a pair is the one
      // refused. The half-filled table is then discarded with the failed create().
      const bool side_taken = std::ranges::any_of(
          *table, [&](const auto& entry) { return entry.second.route.side == glove.side; });
      if (side_taken) return std::unexpected(plain(std::string(kReceiverSameSideTwice)));
      // The key is copied out before the glove is moved: the evaluation order of call arguments is
      // unspecified, so reading glove.source beside the move could find it already emptied.
      std::string source = glove.source;
      table->insert_or_assign(std::move(source), ReceiverSourceBinding::create(std::move(glove)));
    }
  }
  return std::unique_ptr<ReceiverPhysicalDriver>(new ReceiverPhysicalDriver(
      std::move(physical_id), std::move(receiver_sn), std::move(device_spec), std::move(recovery_device_spec),
      std::move(serial_factory), std::move(sources)));
}

// The peer health table starts empty and is created once; connect() hands the same table to
// whichever connection it starts. created_at_ becomes the zero point of timestamp().
ReceiverPhysicalDriver::ReceiverPhysicalDriver(std::string physical_id, std::string receiver_sn,
                                               DeviceSpec device_spec, DeviceSpec recovery_device_spec,
                                               std::shared_ptr<SerialFactoryLock> serial_factory,
                                               std::shared_ptr<ReceiverSourceTable> sources)
    : physical_id_(std::move(physical_id)),
      receiver_sn_(std::move(receiver_sn)),
      device_spec_(std::move(device_spec)),
      recovery_device_spec_(std::move(recovery_device_spec)),
      created_at_(std::chrono::steady_clock::now()),
      serial_factory_(std::move(serial_factory)),
      sources_(std::move(sources)),
      peer_health_(std::make_shared<ReceiverPeerHealthTable>()) {}

// Recovery is cancelled and waited for before the connection and the other members go, the same
// order as in disconnect(). No status is published on this path.
ReceiverPhysicalDriver::~ReceiverPhysicalDriver() {
  cancel_recovery_and_wait();
  connection_.reset();
}

// Seconds since this driver was constructed, on the steady clock. The values order this driver's
// own statuses; they are not wall-clock times and do not compare across drivers.
double ReceiverPhysicalDriver::timestamp() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - created_at_).count();
}

// The trace and diagnostics sinks belong to the whole driver, so the latest attach replaces them
// for both gloves, even when the source is unknown. The frame processor is attached per source.
void ReceiverPhysicalDriver::attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) {
  debug_trace_ = context.debug_trace;
  diagnostics_ = context.diagnostics;
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  auto found = table->find(source.text());
  if (found == table->end()) return;
  found->second.frame_processor.attach_runtime(context);
}

// Takes the source table lock itself, so it must be called with that lock released.
void ReceiverPhysicalDriver::mark_all_disconnected(std::optional<std::string> error) {
  const double now = timestamp();
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  for (auto& [id, binding] : *table) {
    // A glove already down is skipped and keeps its earlier error. After a port loss has been
    // recorded, the disconnect() that follows passes no error, yet the loss stays in last_error,
    // and report_connection() later counts the return as a reconnect.
    if (!binding.connected && !binding.started) continue;
    binding.connected = false;
    binding.started = false;
    binding.last_error = error;
    publish_receiver_glove_status(binding, now);
  }
}

// --- connection ---

std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::connect() {
  // A recovery that is still stopping must finish first, otherwise it and this call could both be
  // working on the connection.
  if (!recovery_settled()) return std::unexpected(plain(std::string(kReceiverRecoveryStillStopping)));
  if (connection_)
    return std::unexpected(plain("physical receiver " + physical_id_ + " is already connected"));
  // Reports left from an earlier connection are dropped before the new broker starts, since it
  // writes into this same table.
  peer_health_->lock(kReceiverPeerHealthLockPoisoned)->clear();

  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> endpoint = [&] {
    // The factory lock is held just while the endpoint is created. It is released when the lambda
    // returns, before the slower start and probe.
    auto factory = serial_factory_->lock(kSerialFactoryLockPoisoned);
    return (*factory)->create_endpoint(device_spec_);
  }();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // The port name must be read here, because the endpoint is moved into the connection below.
  std::optional<std::string> port_label = (*endpoint)->port_name();
  if (!port_label) port_label = configured_port_label(device_spec_);

  // The broker has to be running before the probe, which talks to the receiver through the
  // broker's handle. From here on a failure must also stop the connection.
  auto connection = start_receiver_connection(std::move(*endpoint), sources_, peer_health_);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto probed = probe_receiver(handle_of(*connection));
  std::optional<DeviceRuntimeError> failure;
  // Separates a receiver that answered with another identity from one that is merely unreachable.
  // A failed probe or an absent route leaves this clear; a different serial number, side or stream
  // id sets it, and that alone raises the diagnostic.
  bool mismatch = false;
  if (!probed) {
    failure = std::move(probed.error());
  } else if (probed->receiver_sn != receiver_sn_) {
    failure = plain("receiver identity changed from " + receiver_sn_ + " to " + probed->receiver_sn);
    mismatch = true;
  } else {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    // Checks the configured routes against the probed peers, stopping at the first failure. Peers
    // that the probe found but no glove is configured for are ignored.
    for (const auto& [id, binding] : *table) {
      const auto& route = binding.route;
      auto peer = std::ranges::find(probed->peers, route.route_name, &ReceiverRoutePeer::route_name);
      if (peer == probed->peers.end()) {
        failure = plain("receiver route " + route.route_name + " is offline or unavailable");
        break;
      }
      if (peer->side != route.side || peer->stream_id != route.stream_id) {
        failure =
            plain("receiver route " + route.route_name + " identity or HighRateSnapshot profile changed");
        mismatch = true;
        break;
      }
    }
  }
  // The table lock taken for the route check has been released by now, so the connection, which
  // shares that table, is stopped without it.
  if (failure) {
    if (mismatch) emit_receiver_identity_mismatch(diagnostics_.get(), "receiver:" + receiver_sn_, *failure);
    (void)stop_receiver_connection(*connection);
    return std::unexpected(std::move(*failure));
  }
  // The connection is installed after the checks have passed. A failed connect() leaves
  // connection_ and port_label_ as they were.
  connection_.emplace(std::move(*connection));
  port_label_ = std::move(port_label);
  // The count rises in report_connection(), not here, so connecting, disconnecting and connecting
  // again before any report still gives InitialConnect. With a count of 1 or more the receiver
  // report is not requested here.
  pending_connection_report_ = connection_count_ == 0 ? PendingReport::InitialConnect : PendingReport::None;
  return {};
}

// Brings the table in line with the given list: listed gloves become connected, and connected
// gloves missing from it go down. The receiver's own event, if one is pending, is sent before
// those of the gloves.
void ReceiverPhysicalDriver::report_connection(std::span<const SourceId> sources) {
  if (pending_connection_report_ != PendingReport::None) {
    const bool reconnect = pending_connection_report_ == PendingReport::Reconnect;
    // Cleared before reporting, so another call does not announce the same connection twice.
    pending_connection_report_ = PendingReport::None;
    ++connection_count_;
    std::optional<std::string_view> port;
    if (port_label_) port = *port_label_;
    report_connection_installed(
        ConnectionEvent::receiver_connected(receiver_sn_, port, connection_count_, reconnect),
        debug_trace_.get(), diagnostics_.get());
  }
  const double now = timestamp();
  // Events are gathered under the table lock and sent after it is released, so the reporting code
  // does not run with the table locked.
  std::vector<ConnectionEvent> peers;
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    for (auto& [id, binding] : *table) {
      const bool listed = std::ranges::any_of(sources, [&](const SourceId& s) { return s.text() == id; });
      if (listed) {
        // A glove is announced the first time and again after poll_peer_health() saw it return.
        // The first announcement carries count 1 and reconnect false; after one drop and return,
        // the next carries count 2 and reconnect true.
        if (binding.peer_report_count == 0 || binding.peer_reconnect_pending) {
          const bool reconnect = binding.peer_reconnect_pending;
          binding.peer_reconnect_pending = false;
          ++binding.peer_report_count;
          const auto& route = binding.route;
          peers.push_back(ConnectionEvent::glove_peer_connected(
              id, route.route_name, to_text(route.side), route.receiver_sn, route.route_name, route.stream_id,
              binding.peer_report_count, reconnect));
        }
        // A glove that poll_peer_health() brought back is already connected and had its reconnect
        // counted there, so skipping it here avoids counting it twice.
        if (!binding.connected) {
          binding.connected = true;
          // A remembered error means the glove went down through a failure, so its return is a
          // reconnect; a first connect has none. The test must come before the reset below.
          if (binding.last_error) ++binding.reconnect_count;
          binding.last_error.reset();
          publish_receiver_glove_status(binding, now);
        }
      } else if (binding.connected) {
        binding.connected = false;
        binding.started = false;
        // Being left off the list is not a failure. With no error kept, the glove's next listing
        // is not counted as a reconnect.
        binding.last_error.reset();
        publish_receiver_glove_status(binding, now);
      }
    }
  }
  for (const auto& peer : peers) report_connection_installed(peer, debug_trace_.get(), diagnostics_.get());
}

// --- streams ---

std::expected<ReceiverGloveRoute, DeviceRuntimeError> ReceiverPhysicalDriver::route_of(
    const SourceId& source) const {
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  auto found = table->find(source.text());
  if (found == table->end()) return std::unexpected(not_owned(source));
  // Returns a copy, so the caller can use the route after the table lock is released.
  return found->second.route;
}

std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::stream_control(
    const ReceiverGloveRoute& route, bool enable) const {
  // The route is encoded before the connection is looked at, so a route that cannot be encoded
  // reports that error even when nothing is connected.
  auto payload = encode_route_command_payload(route.stream_id, enable ? 1 : 0, route.route_name);
  if (!payload) return std::unexpected(plain(payload.error().message()));
  if (!connection_) return std::unexpected(plain(std::string(kReceiverNotConnected)));
  auto reply = handle_of(*connection_)
                   .request(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *payload,
                            kReceiverCommandTimeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Bytes& body = reply->payload;
  // The reply must be exactly three bytes: zero, the stream id, and the requested state echoed
  // back. Enabling stream 2 therefore expects 0, 2, 1. The size is tested first, so a short reply
  // is not indexed past its end.
  if (body.size() != 3 || body[0] != 0 || body[1] != route.stream_id || body[2] != (enable ? 1 : 0)) {
    return std::unexpected(plain(std::string(kReceiverStreamControlInvalid)));
  }
  return {};
}

std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::start(const SourceId& source) {
  ReceiverGloveRoute route;
  {
    // The route is copied out and the lock dropped before any serial exchange, which can take up
    // to the command time-out.
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    if (found == table->end()) return std::unexpected(not_owned(source));
    if (!found->second.connected) return std::unexpected(plain(std::string(kReceiverSourceNotConnected)));
    route = found->second.route;
  }
  // The payload and the connection are checked before anything is sent. Failures found here return
  // plainly, without entering the rollback below, which may end by disconnecting the receiver.
  if (auto payload = encode_route_command_payload(route.stream_id, 1, route.route_name); !payload) {
    return std::unexpected(plain(payload.error().message()));
  }
  if (!connection_) return std::unexpected(plain(std::string(kReceiverNotConnected)));

  std::expected<void, DeviceRuntimeError> started = stream_control(route, true);
  // The route is watched once the receiver has accepted the stream; a refused stream goes straight
  // to the rollback.
  if (started) {
    started = handle_of(*connection_)
                  .monitor_route(route.route_name, route.stream_id, route.side, true, true, true);
  }
  if (started) {
    const double now = timestamp();
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    // The lock was released during the exchange, but nothing here erases table entries after
    // create(), so the binding found earlier is still present.
    auto& binding = table->at(source.text());
    // The epoch moves under the same lock as started, so whoever holds the table lock sees both
    // changes or neither.
    binding.stream_epoch.advance();
    binding.started = true;
    binding.last_error.reset();
    publish_receiver_glove_status(binding, now);
    return {};
  }

  // Roll back: the receiver may have turned the stream on before the
  // failure, and the broker may already watch the route.
  std::optional<DeviceRuntimeError> rollback;
  // Both undo steps are attempted. If turning the stream off fails, that error is kept and the
  // watch is ended without regard to its result; otherwise a failure to end the watch becomes the
  // rollback error.
  if (auto disabled = stream_control(route, false); !disabled) {
    rollback = std::move(disabled.error());
    if (connection_) {
      (void)handle_of(*connection_)
          .monitor_route(route.route_name, route.stream_id, route.side, false, false, false);
    }
  } else if (auto unwatched =
                 handle_of(*connection_)
                     .monitor_route(route.route_name, route.stream_id, route.side, false, false, false);
             !unwatched) {
    rollback = std::move(unwatched.error());
  }
  // A complete rollback leaves the connection up and returns the original start failure, so the
  // other glove is unaffected.
  if (!rollback) return started;
  std::string message = "receiver stream start rollback failed: " + rollback->message() +
                        "; original start failure: " + started.error().message();
  // After a failed rollback it is unknown whether the receiver still streams, so the whole
  // connection is dropped, which also takes down the other glove. The message joins the rollback
  // error, the start error and any disconnect error.
  if (auto disconnected = disconnect(); !disconnected) {
    message += "; receiver disconnect after rollback failure also failed: " + disconnected.error().message();
  }
  return std::unexpected(plain(std::move(message)));
}

std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::stop(const SourceId& source) {
  ReceiverGloveRoute route;
  bool connected = false;
  bool was_started = false;
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    if (found == table->end()) return std::unexpected(not_owned(source));
    route = found->second.route;
    connected = found->second.connected;
    was_started = found->second.started;
  }
  // A receiver whose port is gone (before the stop or during its commands)
  // streams nothing more and hears nothing: the glove stops without a
  // command, and a loss no cycle took up yet is told on the gloves' status.
  auto port_lost = [&] { return connection_ && handle_of(*connection_).port_lost(); };
  if (was_started && !port_lost()) {
    // The port is asked about again after a failed command, since it may have been lost during it.
    // With the port still up the error is returned and started stays set, so the stop can be tried
    // again.
    if (auto stopped = stream_control(route, false); !stopped && !port_lost()) return stopped;
  }
  if (connection_ && !port_lost()) {
    // Sent for a glove that was not started too, carrying the connected state read above.
    auto unwatched =
        handle_of(*connection_)
            .monitor_route(route.route_name, route.stream_id, route.side, connected, true, false);
    if (!unwatched && !port_lost()) return unwatched;
  }
  if (port_lost()) {
    // This locks the source table itself, so it has to come before the lock taken below.
    if (auto loss = handle_of(*connection_).pending_transport_loss()) mark_all_disconnected(loss->message());
  }
  const double now = timestamp();
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  auto& binding = table->at(source.text());
  // Reached with the port up or lost. The status is published even when the glove was already
  // stopped, and last_error is left as it is, so a loss marked just above remains visible.
  binding.started = false;
  binding.stream_epoch.advance();
  publish_receiver_glove_status(binding, now);
  return {};
}

// Ends with no connection whatever the stop returns: the error is handed back, but the connection
// is still reset and the gloves are marked down. With no connection it succeeds and just clears
// the remaining state.
std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::disconnect() {
  cancel_recovery_and_wait();
  std::expected<void, DeviceRuntimeError> stopped;
  if (connection_ && handle_of(*connection_).port_lost()) {
    // What the broker ended with is the port's failure, the loss its gloves
    // tell: the link is down, as a disconnect wants it.
    (void)connection_->broker.shutdown();
    // Just the receive side's result counts here; the broker's result was dropped above.
    stopped = connection_->receive.stop();
    connection_.reset();
  } else if (connection_) {
    stopped = stop_receiver_connection(*connection_);
    connection_.reset();
  }
  port_label_.reset();
  pending_connection_report_ = PendingReport::None;
  // Cleared once the connection is gone, so reports that arrived while it was stopping are dropped
  // as well.
  peer_health_->lock(kReceiverPeerHealthLockPoisoned)->clear();
  mark_all_disconnected(std::nullopt);
  return stopped;
}

// An unowned source throws here, where the other calls return an error: asking for its status
// breaks an invariant.
DeviceStatus ReceiverPhysicalDriver::device_status(const SourceId& source) {
  const double now = timestamp();
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  auto found = table->find(source.text());
  if (found == table->end()) throw InvariantFailure(std::string(kReceiverBindingMissing));
  return receiver_glove_device_status(found->second, now);
}

// Hands a port loss over once, after marking the gloves down with its message; later polls find
// nothing. The connection object stays in place, and taking it down is left to the caller.
std::optional<DeviceRuntimeError> ReceiverPhysicalDriver::poll_transport_failure() {
  if (!connection_) return std::nullopt;
  auto loss = handle_of(*connection_).take_transport_loss();
  if (!loss) return std::nullopt;
  mark_all_disconnected(loss->message());
  return loss;
}

// Returns one change per call, oldest first, and reads new reports once the queue is empty. If
// both gloves drop together, the first call returns one change and the second call the other.
std::optional<PeerHealthChange> ReceiverPhysicalDriver::poll_peer_health() {
  auto take_oldest = [&]() -> std::optional<PeerHealthChange> {
    if (peer_events_.empty()) return std::nullopt;
    PeerHealthChange oldest = std::move(peer_events_.front());
    peer_events_.pop_front();
    return oldest;
  };
  if (auto pending = take_oldest()) return pending;

  std::map<std::string, PeerHealthReport> reports;
  // Swapping takes the reports in one short lock and leaves an empty table for the broker to fill.
  // The lock ends with this statement, before the source table is locked.
  std::swap(reports, *peer_health_->lock(kReceiverPeerHealthLockPoisoned));
  if (reports.empty()) return std::nullopt;

  const double now = timestamp();
  auto table = sources_->lock(kReceiverSourceLockPoisoned);
  for (const auto& [route_name, report] : reports) {
    // A report that the broker no longer holds current, or one left without a connection, is
    // dropped so that it cannot change a glove's present state.
    if (!connection_ || !handle_of(*connection_).is_report_current(report)) continue;
    // Reports are keyed by route name while the table is keyed by source id, so the glove is found
    // by searching.
    auto found = std::ranges::find_if(
        *table, [&](const auto& entry) { return entry.second.route.route_name == route_name; });
    if (found == table->end()) continue;
    auto& binding = found->second;
    auto source = SourceId::create(found->first);
    // Tested before the binding is touched, so a skipped report leaves no state change without its
    // event.
    if (!source) continue;
    if (report.online) {
      // A report that repeats the known state changes nothing: no event, no new epoch and no extra
      // reconnect.
      if (binding.connected) continue;
      binding.stream_epoch.advance();
      binding.connected = true;
      // If the stream was wanted when the glove came back, the binding counts as started at once,
      // and the event's resume flag tells the caller the same.
      binding.started = report.stream_wanted;
      // Makes the next report_connection() that lists this glove announce it as a reconnect.
      binding.peer_reconnect_pending = true;
      binding.last_error.reset();
      ++binding.reconnect_count;
      publish_receiver_glove_status(binding, now);
      peer_events_.emplace_back(
          PeerHealthChange::Ready{.source = std::move(*source), .resume = report.stream_wanted});
    } else {
      if (!binding.connected) continue;
      binding.connected = false;
      binding.started = false;
      binding.stream_epoch.advance();
      std::string message = "receiver glove peer " + route_name + " is unavailable";
      binding.last_error = message;
      publish_receiver_glove_status(binding, now);
      peer_events_.emplace_back(
          PeerHealthChange::Unavailable{.source = std::move(*source), .error = plain(std::move(message))});
    }
  }
  // Handing out an event needs just the queue, so the table is released first. The result is empty
  // when no report led to a change.
  table.unlock();
  return take_oldest();
}

// Clears what is still pending for a source that is being given up: the reconnect announcement,
// its part in a recovery, the route watch and any health news. The table entry itself stays.
void ReceiverPhysicalDriver::release_source(const SourceId& source) {
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    if (found != table->end()) found->second.peer_reconnect_pending = false;
  }
  // Recorded before the ownership check below, so a running recovery is told of the release even
  // for a source that is not in the table.
  if (recovery_) recovery_->cancelled->lock(kReceiverCancelledLockPoisoned)->insert(source);
  std::optional<ReceiverGloveRoute> route;
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    if (found != table->end()) route = found->second.route;
  }
  if (!route) return;
  if (connection_) {
    (void)handle_of(*connection_)
        .monitor_route(route->route_name, route->stream_id, route->side, false, false, false);
  }
  // Follows the request to end the watch, so a report stored before then is removed too. The
  // queued changes are erased next, so poll_peer_health() does not return an old event for the
  // released source.
  peer_health_->lock(kReceiverPeerHealthLockPoisoned)->erase(route->route_name);
  std::erase_if(peer_events_, [&](const PeerHealthChange& event) { return event.source() == source; });
}

}  // namespace movra
