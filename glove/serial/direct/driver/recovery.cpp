// Connection recovery of a directly attached glove: one reconnection attempt
// on a thread of its own (a replacement driver that connects, checks the
// identity and restarts the streams), and the driver's start, poll, cancel
// and reaping of it.
#include "glove/serial/direct/driver/recovery.hpp"

#include <utility>
#include <vector>

#include "core/observability/diagnostics/diagnostics_hub.hpp"

namespace movra {

// Ends a running attempt and throws its result away. It blocks until the thread has delivered its
// result and finished, and the report state is cleared even when no recovery exists.
void SerialGloveDriver::reap_recovery() {
  report_state_ = ReportState::Nothing;
  if (!recovery_) return;
  std::unique_ptr<RecoveryState> recovery = std::move(recovery_);
  // Raised before the wait, so the attempt gives up at its next cancel check instead of running
  // through all its steps.
  recovery->cancelled->store(true, std::memory_order_release);
  auto result = recovery->result.recv_until(std::nullopt);
  if (recovery->thread.joinable()) recovery->thread.join();
  // The attempt may have succeeded before it saw the cancel. Nobody will adopt that driver, so its
  // link is closed here.
  if (result && *result) (void)(**result)->disconnect_link();
}

// ---------------------------------------------------------------------------
// Connection recovery

void glove_recovery_loop(const std::shared_ptr<SerialGloveDriver::RecoveryRequest>& request) {
  // A lambda, so that every early return still reaches the single send below. Once the port is
  // connected, each failing step disconnects the replacement before it returns the error.
  auto attempt = [&]() -> SerialGloveDriverResult {
    auto built = SerialGloveDriver::create(request->device_spec, request->serial_factory);
    if (!built) return built;
    SerialGloveDriver& replacement = **built;
    replacement.debug_trace_ = request->debug_trace;
    replacement.diagnostics_ = request->diagnostics;
    replacement.status_reporting_ = false;
    // The processor and the flags are shared with the driver that asked for the recovery, so the
    // rejection streak continues and a stop raised there also reaches the receive thread started
    // here.
    replacement.frame_processor_ = request->frame_processor;
    replacement.receive_running_ = request->receive_running;
    replacement.receive_stop_requested_ = request->receive_stop_requested;
    replacement.current_telemetry_epoch_ = request->current_telemetry_epoch;
    replacement.telemetry_wanted_ = request->telemetry_wanted;
    replacement.imu_wanted_ = request->imu_wanted;

    if (auto connected = replacement.connect_port(false); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    // Without a resolved identity there is nothing to compare, and whichever glove answers on the
    // port is accepted.
    if (request->resolved_identity) {
      auto reported = replacement.query_identity();
      if (!reported) {
        (void)replacement.disconnect_link();
        return std::unexpected(std::move(reported.error()));
      }
      const GloveDeviceInfo& resolved = *request->resolved_identity;
      // Both parts must match: the same serial number with the other hand is still a mismatch.
      if (reported->canonical_sn != resolved.canonical_sn || reported->hand != resolved.hand) {
        (void)replacement.disconnect_link();
        return std::unexpected(replacement.report_identity_mismatch(
            "recovered glove identity " + reported->canonical_sn + " " +
            std::string(to_text(reported->hand)) + " does not match resolved identity " +
            resolved.canonical_sn + " " + std::string(to_text(resolved.hand))));
      }
    }
    if (cancel_raised(request->cancelled)) {
      (void)replacement.disconnect_link();
      return std::unexpected(glove_recovery_cancelled_error());
    }
    if (request->restart_streams) {
      if (auto restarted = replacement.restart_streams_after_recovery(request->cancelled); !restarted) {
        (void)replacement.disconnect_link();
        return std::unexpected(std::move(restarted.error()));
      }
    }
    // Looked at again because restarting the streams takes time. A cancel raised after this point
    // is handled by reap_recovery, which disconnects the driver it receives.
    if (cancel_raised(request->cancelled)) {
      (void)replacement.disconnect_link();
      return std::unexpected(glove_recovery_cancelled_error());
    }
    return built;
  };
  SerialGloveDriverResult result = attempt();
  // The channel has room for one message and this is its only send, so it fails only when the
  // receiver is gone; the error then hands the result back.
  if (auto sent = request->result.try_send(std::move(result)); !sent) {
    // Nobody waits any more: the replacement goes with its link.
    if (sent.error().value && *sent.error().value) (void)(*sent.error().value)->disconnect_link();
  }
}

// Takes the old link down fully, then starts one attempt on its own thread. The result is
// collected by poll_recovery or discarded by reap_recovery.
std::expected<void, DeviceRuntimeError> SerialGloveDriver::start_recovery(
    std::span<const SourceId> /*sources*/, std::span<const SourceId> resume) {
  bool restart = false;
  // The streams restart only if this driver's own source is among those to resume; with an empty
  // list the attempt just reconnects.
  for (const auto& source : resume) restart = restart || source.text() == spec_.source.text();
  // Checked before the teardown, so a second call leaves the running attempt and its shared flags
  // untouched.
  if (recovery_) return std::unexpected(DeviceRuntimeError("glove connection recovery is already running"));

  // The receive loop ends when it sees this flag, so it is raised before the join, which would
  // otherwise wait on a loop with no reason to stop.
  receive_stop_requested_->store(true, std::memory_order_release);
  (void)join_receive_thread();
  {
    // A thread that failed while holding this lock must not block recovery. The handle is dropped
    // as a whole, so the poison mark can be cleared afterwards.
    auto state = connection_state_->lock_ignoring_poison();
    state->reset();
  }
  connection_state_->clear_poison();
  if (broker_) {
    (void)broker_->shutdown(false);
    broker_.reset();
  }

  auto settings = GloveSettings::parse(spec_.settings);
  if (!settings) return std::unexpected(std::move(settings.error()));

  auto [result_tx, result_rx] = make_channel<SerialGloveDriverResult>(1);
  // One flag with two holders: the recovery state raises it and the attempt reads it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The request carries everything the thread needs, so the thread never touches this driver,
  // which may go on changing meanwhile.
  auto request = std::make_shared<RecoveryRequest>(RecoveryRequest{
      .debug_trace = debug_trace_,
      .result = std::move(result_tx),
      .device_spec = spec_,
      .resolved_identity = settings->identity,
      .serial_factory = serial_factory_,
      .frame_processor = frame_processor_,
      .receive_running = receive_running_,
      .receive_stop_requested = receive_stop_requested_,
      .current_telemetry_epoch = current_telemetry_epoch_,
      .cancelled = cancelled,
      .diagnostics = diagnostics_,
      .telemetry_wanted = telemetry_wanted_,
      .imu_wanted = imu_wanted_,
      .restart_streams = restart,
  });
  auto thread_failed = std::make_shared<std::atomic<bool>>(false);
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{}, [request] { glove_recovery_loop(request); },
      [thread_failed](std::string_view) { thread_failed->store(true, std::memory_order_release); });
  // The runtime retries with its back-off; the old link is already down.
  if (!thread) return std::unexpected(DeviceRuntimeError("failed to spawn thread"));
  // Set only once the thread runs, so after a failed spawn start_recovery can be called again.
  recovery_ = std::make_unique<RecoveryState>(RecoveryState{std::move(result_rx), std::move(*thread),
                                                            std::move(thread_failed), std::move(cancelled)});
  return {};
}

std::optional<RecoveryOutcome> SerialGloveDriver::poll_recovery() {
  if (!recovery_) return std::nullopt;
  auto received = recovery_->result.try_recv();
  // Only an empty channel means the attempt is still running; a closed one goes on, so that the
  // lost result is reported below.
  if (!received && received.error() == NoValue::empty) return std::nullopt;
  // Taken out first, so every return below leaves no recovery behind and a new one can start.
  std::unique_ptr<RecoveryState> recovery = std::move(recovery_);
  if (recovery->thread.joinable()) recovery->thread.join();
  // Read after the join, when the thread can no longer change it, and before the result, so a
  // panic is not reported as a missing result.
  if (recovery->thread_failed->load(std::memory_order_acquire)) {
    return RecoveryOutcome(std::unexpected(DeviceRuntimeError("glove connection recovery thread panicked")));
  }
  if (!received) {
    return RecoveryOutcome(
        std::unexpected(DeviceRuntimeError("glove connection recovery stopped without a result")));
  }
  if (!*received) return RecoveryOutcome(std::unexpected(std::move(received->error())));

  std::unique_ptr<SerialGloveDriver> replacement = std::move(**received);
  // The replacement holds the wishes from when the attempt began. If telemetry was wanted only
  // later, false or true gives true here, and enable_streams below applies it to a running stream.
  replacement->telemetry_wanted_ = replacement->telemetry_wanted_ || telemetry_wanted_;
  replacement->imu_wanted_ = replacement->imu_wanted_ || imu_wanted_;
  if (replacement->streaming_) {
    if (auto applied = replacement->enable_streams(nullptr); !applied) {
      (void)replacement->disconnect_link();
      return RecoveryOutcome(std::unexpected(std::move(applied.error())));
    }
  }
  // The handle travels through a local, so the two connection locks are never held together.
  std::optional<DirectBrokerHandle> handle;
  {
    auto theirs = replacement->connection_state_->lock_ignoring_poison();
    handle = std::move(*theirs);
    // Moving from an optional leaves it engaged; the reset makes it empty, so the replacement no
    // longer holds a handle when it is destroyed at the end of this call.
    theirs->reset();
  }
  replacement->connection_state_->clear_poison();
  {
    auto ours = connection_state_->lock_ignoring_poison();
    *ours = std::move(handle);
  }
  connection_state_->clear_poison();
  broker_ = std::move(replacement->broker_);
  replacement->broker_.reset();
  port_name_ = std::move(replacement->port_name_);
  // An old thread that can still be joined is let go, not waited for, so the poll does not block
  // on it.
  if (receive_thread_ && receive_thread_->thread.joinable()) receive_thread_->thread.detach();
  receive_thread_ = std::move(replacement->receive_thread_);
  replacement->receive_thread_.reset();
  // Read after enable_streams, so these flags describe the streams as they now are.
  streaming_ = replacement->streaming_;
  telemetry_enabled_ = replacement->telemetry_enabled_;
  imu_enabled_ = replacement->imu_enabled_;
  report_state_ = ReportState::Reconnection;
  connected_ = true;
  reconnect_count_ += 1;
  SerialControlState::reset(serial_control_, spec_.source.text());
  // The old link's error is cleared before the status is published. The lock lasts for this
  // statement only and is free again when publish_status runs.
  frame_processor_->lock(kDirectFrameProcessorLockPoisoned)->last_error_text.reset();
  publish_status();
  verify_identity();
  return RecoveryOutcome(std::vector<SourceId>{spec_.source});
}

void SerialGloveDriver::cancel_recovery() { reap_recovery(); }

}  // namespace movra
