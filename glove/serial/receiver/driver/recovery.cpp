// Receiver recovery: the attempt's thread (rediscovery, reprobe, restoring
// each source) and the driver's start, poll and cancel of it.
#include "glove/serial/receiver/driver/recovery.hpp"

#include <algorithm>
#include <utility>

#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/receiver/driver/driver.hpp"
#include "glove/serial/receiver/protocol.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

bool contains(const std::vector<SourceId>& list, const SourceId& source) {
  return std::ranges::find(list, source) != list.end();
}

// The lock covers this one lookup only, so the set can grow between two calls. That is why
// restore_sources asks again after each exchange with the receiver.
bool is_cancelled(ReceiverSourceSet& cancelled, const SourceId& source) {
  return cancelled.lock(kReceiverCancelledLockPoisoned)->contains(source);
}

// The restoring part of one attempt, once a connection answered with the
// expected serial number. A failure closes the connection (every drop of a
// connection stops and joins its broker and receive thread).
ReceiverRecoveryOutcome restore_sources(ReceiverRecoveryContext& context, ReprobedReceiver reprobed) {
  // Ends the attempt without a connection in the outcome, so whoever takes the outcome has nothing
  // left to close.
  auto cancelled_outcome = [&]() -> ReceiverRecoveryOutcome {
    (void)stop_receiver_connection(reprobed.connection);
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryCancelled)));
  };
  // A changed route ends the whole attempt, not just this source's part of it. The diagnostic is
  // sent before the error is moved into the outcome.
  auto changed = [&](const SourceId& source, std::string message) -> ReceiverRecoveryOutcome {
    DeviceRuntimeError error = DeviceRuntimeError(std::move(message));
    emit_receiver_identity_mismatch(context.diagnostics.get(), source.text(), error);
    (void)stop_receiver_connection(reprobed.connection);
    return std::unexpected(std::move(error));
  };
  const ReceiverBrokerHandle handle = reprobed.connection.broker.handle();
  // `cancel` gives up the whole attempt, while `cancelled` names single sources that the attempt
  // should leave out.
  if (context.cancel->load(std::memory_order_acquire)) return cancelled_outcome();

  std::vector<SourceId> restored;
  auto restore = [&](const SourceId& source) {
    if (!is_cancelled(*context.cancelled, source)) restored.push_back(source);
  };
  for (const SourceId& source : context.sources) {
    if (context.cancel->load(std::memory_order_acquire)) return cancelled_outcome();
    if (is_cancelled(*context.cancelled, source)) continue;
    std::optional<ReceiverGloveRoute> route;
    {
      // The route is copied in a scope of its own so that the table lock is free again before any
      // request goes out. The receive thread shares this table.
      auto table = context.source_table->lock(kReceiverSourceLockPoisoned);
      auto found = table->find(source.text());
      if (found != table->end()) route = found->second.route;
    }
    if (!route) return std::unexpected(DeviceRuntimeError("receiver does not own source " + source.text()));
    // Taken from the resume list given to start_recovery, not from the `started` flag in the
    // source table.
    const bool was_started = contains(context.started, source);

    const auto& peers = reprobed.report.peers;
    auto peer = std::ranges::find(peers, route->route_name, &ReceiverRoutePeer::route_name);
    if (peer == peers.end()) {
      const auto& issues = reprobed.report.issues;
      // A route missing from the peers but listed among the issues is still configured, so the
      // attempt goes on without its glove. A route in neither list means the configuration
      // changed, and that ends the attempt.
      if (std::ranges::find(issues, route->route_name, &ReceiverRouteIssue::route_name) == issues.end()) {
        return changed(source, "receiver route " + route->route_name + " is no longer configured");
      }
      if (is_cancelled(*context.cancelled, source)) continue;
      // The broker brings the stream back when the glove returns, and peer
      // health reports it.
      auto watched =
          handle.monitor_route(route->route_name, route->stream_id, route->side, false, was_started, true);
      if (!watched) return std::unexpected(std::move(watched.error()));
      // The source stays out of `restored`, so poll_recovery sets its `started` flag to false and
      // does not mark a reconnect for it. The attempt can still succeed.
      continue;
    }
    if (peer->side != route->side || peer->stream_id != route->stream_id) {
      return changed(source,
                     "receiver route " + route->route_name + " identity or HighRateSnapshot profile changed");
    }
    // A glove that was not streaming needs no command: its route being present with the right side
    // and stream id is enough to count as restored.
    if (!was_started) {
      restore(source);
      continue;
    }
    // The second argument is the wanted stream state, 1 for on and 0 for off, and the reply has to
    // echo it.
    auto payload = encode_route_command_payload(route->stream_id, 1, route->route_name);
    if (!payload) return std::unexpected(DeviceRuntimeError(payload.error().message()));
    auto reply = handle.request(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *payload);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Bytes& body = reply->payload;
    // The size is tested first so that the three indexes are in range. For stream id 2 the only
    // accepted reply is 0, 2, 1; a reply of 0, 2, 0 or one with a fourth byte fails the attempt.
    if (body.size() != 3 || body[0] != 0 || body[1] != route->stream_id || body[2] != 1) {
      return std::unexpected(DeviceRuntimeError(std::string(kReceiverStreamControlInvalid)));
    }
    // Recorded only once the reply has confirmed the stream. poll_recovery reads this set to
    // switch the stream off again if the source is cancelled after the check below.
    context.enabled->lock(kReceiverEnabledLockPoisoned)->insert(source);
    // The source may have been cancelled while the request was under way, with its stream now on.
    // The off command's result is ignored, and since the source stays in `enabled`, poll_recovery
    // sends the command once more.
    if (is_cancelled(*context.cancelled, source)) {
      if (auto off = encode_route_command_payload(route->stream_id, 0, route->route_name)) {
        (void)handle.request(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *off);
      }
      continue;
    }
    // A failure here ends the attempt for every source, including those already restored in
    // earlier rounds.
    auto watched = handle.monitor_route(route->route_name, route->stream_id, route->side, true, true, true);
    if (!watched) return std::unexpected(std::move(watched.error()));
    restore(source);
  }
  // Catches a cancel raised during the last source's requests, which the check at the top of the
  // loop no longer sees.
  if (context.cancel->load(std::memory_order_acquire)) return cancelled_outcome();
  return RestoredReceiverLink{.connection = std::move(reprobed.connection),
                              .restored = std::move(restored),
                              .port_label = std::move(reprobed.port_label)};
}

ReceiverRecoveryOutcome run_attempt(ReceiverRecoveryContext& context) {
  auto candidates = [&] {
    // The lock lasts only as long as this lambda. It has to be released before reprobe_receiver,
    // which takes the same lock for each candidate.
    auto factory = context.serial_factory->lock(kSerialFactoryLockPoisoned);
    return rediscover_receiver(**factory, context.receiver_spec);
  }();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto reprobed =
      reprobe_receiver(std::move(*candidates), *context.serial_factory, context.expected_sn,
                       context.source_table, context.peer_health, context.diagnostics.get(), context.cancel);
  if (!reprobed) return std::unexpected(std::move(reprobed.error()));
  return restore_sources(context, std::move(*reprobed));
}

}  // namespace

// Only the connection is replaced; type, source, settings and the enabled flag carry over. Name
// and side are left empty, and the copied settings are checked again before the record is used.
std::expected<DeviceSpec, DeviceRuntimeError> build_recovery_candidate_spec(const DeviceSpec& receiver_spec,
                                                                            SerialConnectionOptions options) {
  DeviceSpec candidate{.type = receiver_spec.type,
                       .name = std::nullopt,
                       .side = std::nullopt,
                       .source = receiver_spec.source,
                       .connection = std::move(options).to_connection_spec(),
                       .settings = receiver_spec.settings,
                       .enabled = receiver_spec.enabled};
  if (auto checked = candidate.check_settings_object(); !checked)
    return std::unexpected(DeviceRuntimeError(checked.error()));
  return candidate;
}

std::expected<std::vector<DeviceSpec>, DeviceRuntimeError> rediscover_receiver(
    SerialFactory& factory, const DeviceSpec& receiver_spec) {
  auto options = parse_serial_connection_options(receiver_spec.connection);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!options->auto_discover) return std::vector<DeviceSpec>{receiver_spec};
  auto ports = factory.list_candidates();
  if (!ports) return std::unexpected(std::move(ports.error()));
  // Two different failures: the outer check is a listing that went wrong, this one a factory that
  // cannot list ports at all. An empty list passes here and is refused after the loop.
  if (!*ports) return std::unexpected(DeviceRuntimeError(std::string(kNoRecoveryDiscovery)));
  std::vector<DeviceSpec> kept;
  for (const std::string& port : **ports) {
    auto port_options = SerialConnectionOptions::create(false, port, std::nullopt, options->baudrate);
    if (!port_options) return std::unexpected(std::move(port_options.error()));
    auto candidate = build_recovery_candidate_spec(receiver_spec, std::move(*port_options));
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    // An error while identifying a port ends the discovery, whereas a port that is not identified,
    // or is identified as another device, is merely skipped.
    auto identified = factory.identify_port(*candidate);
    if (!identified) return std::unexpected(std::move(identified.error()));
    if (!*identified || (*identified)->description != kReceiverDescription) continue;
    kept.push_back(std::move(*candidate));
  }
  if (kept.empty()) return std::unexpected(DeviceRuntimeError(std::string(kNoReceiverCandidate)));
  return kept;
}

std::expected<ReprobedReceiver, DeviceRuntimeError> reprobe_receiver(
    std::vector<DeviceSpec> candidates, SerialFactoryLock& serial_factory, std::string_view expected_sn,
    const std::shared_ptr<ReceiverSourceTable>& sources,
    const std::shared_ptr<ReceiverPeerHealthTable>& peer_health, DiagnosticsHub* diagnostics,
    const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Holds the newest failure only; each failing candidate overwrites the one before.
  std::optional<DeviceRuntimeError> last;
  for (const DeviceSpec& candidate : candidates) {
    // The factory lock covers just the creation of the endpoint. Starting the connection and
    // probing it run without the lock.
    auto endpoint = [&] {
      auto factory = serial_factory.lock(kSerialFactoryLockPoisoned);
      return (*factory)->create_endpoint(candidate);
    }();
    if (!endpoint) {
      last = std::move(endpoint.error());
      continue;
    }
    // Has to be read before the endpoint is moved into the connection below. The configured port
    // serves as the label when the endpoint has no name to give.
    std::optional<std::string> port_label = (*endpoint)->port_name();
    if (!port_label) port_label = configured_port_label(candidate);
    auto connection = start_receiver_connection(std::move(*endpoint), sources, peer_health);
    if (!connection) {
      last = std::move(connection.error());
      continue;
    }
    auto report = probe_receiver_for_recovery(cancel, connection->broker.handle());
    if (!report) {
      (void)stop_receiver_connection(*connection);
      last = std::move(report.error());
      continue;
    }
    // Another receiver may be answering on this port. With "A1" expected and "B2" reported, the
    // connection is stopped, a diagnostic labelled "receiver:A1" is sent and the next candidate
    // gets its turn.
    if (report->receiver_sn != expected_sn) {
      (void)stop_receiver_connection(*connection);
      DeviceRuntimeError mismatch = DeviceRuntimeError(
          "receiver identity changed from " + std::string(expected_sn) + " to " + report->receiver_sn);
      // Sent at once, because a later candidate's failure may replace this error in `last`.
      emit_receiver_identity_mismatch(diagnostics, "receiver:" + std::string(expected_sn), mismatch);
      last = std::move(mismatch);
      continue;
    }
    return ReprobedReceiver{.connection = std::move(*connection),
                            .report = std::move(*report),
                            .port_label = std::move(port_label)};
  }
  // `last` is empty only when there were no candidates, since every pass either returns a receiver
  // or records a failure.
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(DeviceRuntimeError(std::string(kNoMatchingReceiverCandidate)));
}

void receiver_recovery_loop(ReceiverRecoveryContext context) {
  auto result = context.result;
  ReceiverRecoveryOutcome outcome = run_attempt(context);
  *result->outcome.lock("receiver recovery outcome lock poisoned") = std::move(outcome);
  // Raised after the outcome is stored. The release pairs with the acquire load in poll_recovery,
  // so a poll that sees `finished` also sees the outcome.
  result->finished.store(true, std::memory_order_release);
}

// --- the driver's recovery operations ---

std::expected<void, DeviceRuntimeError> ReceiverPhysicalDriver::start_recovery(
    std::span<const SourceId> sources, std::span<const SourceId> resume) {
  // An attempt counts as running until poll_recovery or a cancel takes it, even if its thread has
  // already ended.
  if (!recovery_settled()) return std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryRunning)));
  // The old connection must let go of the serial port before the recovery thread tries to open it
  // again.
  if (connection_) {
    (void)stop_receiver_connection(*connection_);
    connection_.reset();
  }
  // Cleared after the old connection is stopped and before the thread starts, so the new
  // connection does not inherit route health from the lost one.
  peer_health_->lock(kReceiverPeerHealthLockPoisoned)->clear();

  auto attempt = std::make_unique<ReceiverRecoveryAttempt>();
  attempt->result = std::make_shared<ReceiverRecoveryResult>();
  // Kept here as well as in the context, because the context moves into the thread and
  // poll_recovery needs the list afterwards.
  attempt->started.assign(resume.begin(), resume.end());
  attempt->cancel = std::make_shared<std::atomic<bool>>(false);
  attempt->cancelled = std::make_shared<ReceiverSourceSet>();
  attempt->enabled = std::make_shared<ReceiverSourceSet>();
  ReceiverRecoveryContext context{.result = attempt->result,
                                  .receiver_spec = recovery_device_spec_,
                                  .expected_sn = receiver_sn_,
                                  .sources = std::vector<SourceId>(sources.begin(), sources.end()),
                                  .started = attempt->started,
                                  .serial_factory = serial_factory_,
                                  .source_table = sources_,
                                  .peer_health = peer_health_,
                                  .cancel = attempt->cancel,
                                  .cancelled = attempt->cancelled,
                                  .enabled = attempt->enabled,
                                  .diagnostics = diagnostics_};
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{},
      [context = std::make_shared<ReceiverRecoveryContext>(std::move(context))]() mutable {
        receiver_recovery_loop(std::move(*context));
      },
      [result = attempt->result](std::string_view) {
        // `failed` is stored before `finished`, so a poll that sees the end of the thread cannot
        // miss that it failed.
        result->failed.store(true, std::memory_order_release);
        result->finished.store(true, std::memory_order_release);
      });
  if (!thread) throw InvariantFailure("failed to spawn thread");
  attempt->thread = std::move(*thread);
  // The attempt becomes visible to the driver only once its thread exists; a failed spawn leaves
  // `recovery_` empty.
  recovery_ = std::move(attempt);
  return {};
}

std::optional<RecoveryOutcome> ReceiverPhysicalDriver::poll_recovery() {
  if (!recovery_) return std::nullopt;
  if (!recovery_->result->finished.load(std::memory_order_acquire)) return std::nullopt;
  // Taken out before the outcome is examined, so every result, failures included, leaves the
  // driver free to start another attempt.
  std::unique_ptr<ReceiverRecoveryAttempt> attempt = std::move(recovery_);
  // After the join the thread can no longer add to `enabled`.
  if (attempt->thread.joinable()) attempt->thread.join();
  // Checked before the outcome is locked, because a thread that failed may have left none.
  if (attempt->result->failed.load(std::memory_order_acquire)) {
    return RecoveryOutcome(std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryPanicked))));
  }
  std::optional<ReceiverRecoveryOutcome> outcome =
      std::move(*attempt->result->outcome.lock("receiver recovery outcome lock poisoned"));
  if (!outcome)
    return RecoveryOutcome(std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryNoResult))));
  if (!outcome->has_value()) return RecoveryOutcome(std::unexpected(std::move(outcome->error())));
  RestoredReceiverLink link = std::move(**outcome);
  outcome.reset();

  {
    // A source released after the thread finished: out of the list, and
    // its stream off again if this attempt turned it on.
    auto cancelled = attempt->cancelled->lock(kReceiverCancelledLockPoisoned);
    std::erase_if(link.restored, [&](const SourceId& source) { return cancelled->contains(source); });
    auto enabled = attempt->enabled->lock(kReceiverEnabledLockPoisoned);
    for (const SourceId& source : *enabled) {
      if (!cancelled->contains(source)) continue;
      std::optional<ReceiverGloveRoute> route;
      {
        auto table = sources_->lock(kReceiverSourceLockPoisoned);
        auto found = table->find(source.text());
        if (found != table->end()) route = found->second.route;
      }
      if (!route) continue;
      // The result is ignored: failing to silence a released source does not undo the recovery of
      // the others.
      if (auto off = encode_route_command_payload(route->stream_id, 0, route->route_name)) {
        (void)link.connection.broker.handle().request(
            static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl), *off);
      }
    }
  }
  {
    // `started` and the stream epoch change together under the source lock, so no snapshot is
    // published between the two.
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    for (auto& [id, binding] : *table) {
      const auto source = SourceId::create(id);
      const bool restored = source && contains(link.restored, *source);
      // Say glove A was started and restored, and glove B was only restored. A gets `started` true
      // and a new epoch, B gets `started` false, and both are marked as reconnected. A source that
      // was not restored only has `started` set to false.
      if (restored && contains(attempt->started, *source)) {
        binding.started = true;
        binding.stream_epoch.advance();
      } else {
        binding.started = false;
      }
      if (restored) binding.peer_reconnect_pending = true;
    }
  }
  connection_.emplace(std::move(link.connection));
  port_label_ = std::move(link.port_label);
  pending_connection_report_ = PendingReport::Reconnect;
  // The list may be empty: the receiver itself is back, but none of its gloves is.
  return RecoveryOutcome(std::move(link.restored));
}

void ReceiverPhysicalDriver::cancel_recovery_and_wait() {
  // Pending reports are cleared before the check for an attempt, so they go even when no recovery
  // is running.
  pending_connection_report_ = PendingReport::None;
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    for (auto& [id, binding] : *table) binding.peer_reconnect_pending = false;
  }
  if (!recovery_) return;
  std::unique_ptr<ReceiverRecoveryAttempt> attempt = std::move(recovery_);
  attempt->cancel->store(true, std::memory_order_release);
  // The thread stores its outcome and ends; the probe sees the flag before
  // its next command, so this waits at most for one command in flight.
  if (attempt->thread.joinable()) attempt->thread.join();
  // Poison is ignored because the thread may have failed, and cancelling still has to finish its
  // cleanup.
  std::optional<ReceiverRecoveryOutcome> outcome =
      std::move(*attempt->result->outcome.lock_ignoring_poison());
  // The thread may have succeeded before it noticed the flag, leaving a live connection in the
  // outcome. It is stopped here since nobody will poll for it any more.
  if (outcome && outcome->has_value()) (void)stop_receiver_connection((*outcome)->connection);
}

}  // namespace movra
