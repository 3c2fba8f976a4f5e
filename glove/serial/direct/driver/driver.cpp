/*
 * Runs one serial glove source from opening its port to letting it go. Connecting hands the opened
 * endpoint to a broker and puts the broker's handle into the shared connection state, where later
 * operations find it. Starting switches on the wanted streams, spawns the receive thread and waits
 * for a first pose when telemetry is on. The wanted flags hold what subscribers asked for, the
 * enabled flags what the glove acknowledged. Where a failed rollback or thread stop leaves the
 * stream state in doubt, reconnect_required_ makes further starts fail until it is reset.
 */
#include "glove/serial/direct/driver/driver.hpp"

#include <utility>
#include <vector>

#include "core/observability/debug/observer.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/text/debug_quote.hpp"
#include "core/topic/topic.hpp"
#include "glove/connection_report/connection_report.hpp"
#include "glove/serial/connection.hpp"
#include "glove/serial/direct/driver/recovery.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

constexpr std::string_view kSourceSideMismatch =
    "glove source must be glove.<name>.<side> and match settings.side";

// Errors made here carry a text and no cause. Those that come from a control exchange go through
// glove_control_device_error(), which attaches one.
std::unexpected<DeviceRuntimeError> fail(std::string message) {
  return std::unexpected(DeviceRuntimeError(std::move(message)));
}

// The configured "port" of the declaration's serial options, when they read.
std::optional<std::string> configured_port(const DeviceSpec& device_spec) {
  // Unreadable options count as "no port name" instead of an error, because the caller treats the
  // name as optional.
  auto options = parse_serial_connection_options(device_spec.connection);
  if (!options) return std::nullopt;
  return options->port;
}

// The port name travels beside the endpoint because the endpoint is moved into the broker next,
// after which the driver can no longer ask it.
struct OpenedEndpoint {
  std::unique_ptr<SerialEndpoint> endpoint;
  std::optional<std::string> port_name;
};

std::expected<OpenedEndpoint, DeviceRuntimeError> open_glove_endpoint(SerialFactoryLock& factory,
                                                                      const DeviceSpec& device_spec) {
  std::unique_ptr<SerialEndpoint> endpoint;
  {
    // The factory lock covers creation alone and is released at the end of this block. open() runs
    // without it, so a slow port does not hold up others that need the factory.
    auto guard = factory.lock(kSerialFactoryLockPoisoned);
    auto created = (*guard)->create_endpoint(device_spec);
    if (!created) return std::unexpected(std::move(created.error()));
    endpoint = std::move(*created);
  }
  std::optional<std::string> port_name = endpoint->port_name();
  // The endpoint's own name wins; the configured port fills in when the endpoint has none.
  if (!port_name) port_name = configured_port(device_spec);
  if (auto opened = endpoint->open(); !opened) {
    // The endpoint is closed before it is dropped, and the caller gets the error of the failed
    // open.
    endpoint->close();
    return std::unexpected(std::move(opened.error()));
  }
  return OpenedEndpoint{std::move(endpoint), std::move(port_name)};
}

// One failure as it is; several as "glove stream cleanup failed: " and
// their texts joined by "; ".
DeviceRuntimeError joined_failures(std::vector<DeviceRuntimeError> failures) {
  // Callers pass at least one failure. A single one is moved out whole and keeps its cause;
  // joining keeps the texts alone, so "a" and "b" become "glove stream cleanup failed: a; b".
  if (failures.size() == 1) return std::move(failures.front());
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure.message();
  }
  return DeviceRuntimeError("glove stream cleanup failed: " + joined);
}

// Whether the link ended because its port failed or reached its end (the
// glove unplugged, the port gone), as opposed to being closed by this side
// after a refusal or a command that went unanswered.
bool port_ended(const DirectBrokerHandle& handle) {
  // A link without a terminal error counts as not ended, and so does one with a terminal error of
  // another kind, such as SerialDisconnected or CommandTimeout.
  const std::optional<GloveControlError> terminal = handle.terminal_error();
  if (!terminal) return false;
  return std::holds_alternative<GloveControlError::SerialReadFailed>(terminal->value()) ||
         std::holds_alternative<GloveControlError::SerialWriteFailed>(terminal->value());
}

// The live link's writer of the glove's haptics state topic; it writes
// nothing while no runtime is attached.
DirectHapticsPublisher haptics_topic_writer(const SharedDirectFrameProcessor& processor) {
  // The closure goes to the broker and holds the processor weakly, so it does not keep the
  // processor alive. Once the processor is gone, publications are dropped.
  std::weak_ptr<platform::Mutex<DirectFrameProcessor>> weak = processor;
  return [weak](const DirectHapticsPublication& publication) {
    auto shared = weak.lock();
    if (!shared) return;
    // `topic` refers into the locked processor, so the lock has to stay held through the publish.
    // attach_runtime() changes the processor under the same lock.
    auto state = shared->lock(kDirectFrameProcessorLockPoisoned);
    const auto& topic = state->processor.haptics_topic();
    if (!topic) return;
    if (const auto* publish = std::get_if<DirectHapticsPublication::Publish>(&publication.value)) {
      topic->publish(Haptics{.strengths = publish->strengths}, publish->source_time);
    } else {
      topic->clear_history();
    }
  };
}

}  // namespace

// The text is taken before the error is moved into share_error(); the other order would read a
// moved-from error. With the control error as cause, find_cause<GloveControlError> still finds it
// in the runtime error.
DeviceRuntimeError glove_control_device_error(GloveControlError error) {
  std::string message = error.message();
  return DeviceRuntimeError(std::move(message), share_error(std::move(error)));
}

// Success means an acknowledgement came back. Another kind of reply becomes UnexpectedResponse,
// for example expected "imu on acknowledgement" with the reply's debug text as actual.
// `on_timeout` decides what an unanswered command does to the link; disable_streams() passes
// KeepLink so that a retry can ask again.
std::expected<void, DeviceRuntimeError> send_stream_command(const DirectBrokerHandle& handle,
                                                            GloveCommand command,
                                                            OnControlTimeout on_timeout) {
  DirectControlReply reply = handle.request(command, wire_name(command), kGloveCommandTimeout, on_timeout);
  if (!reply) return std::unexpected(glove_control_device_error(std::move(reply.error())));
  if (reply->kind() == GloveStreamMessage::Kind::Ack) return {};
  return std::unexpected(glove_control_device_error(GloveControlError::UnexpectedResponse{
      .expected = std::string(wire_name(command)) + " acknowledgement", .actual = reply->debug()}));
}

// ---------------------------------------------------------------------------
// Construction

SerialGloveDriver::SerialGloveDriver(DeviceSpec device_spec,
                                     std::shared_ptr<SerialFactoryLock> serial_factory,
                                     std::optional<GloveSide> side)
    : spec_(std::move(device_spec)),
      connection_state_(std::make_shared<DirectConnectionState>()),
      serial_control_(spec_.source.text(), connection_state_),
      clock_origin_(std::chrono::steady_clock::now()),
      receive_running_(std::make_shared<std::atomic<bool>>(false)),
      receive_stop_requested_(std::make_shared<std::atomic<bool>>(false)),
      current_telemetry_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      serial_factory_(std::move(serial_factory)) {
  // Without a side the processor is built with no decoder. The flags initialised above sit behind
  // shared pointers because the receive thread is given its own references to them.
  std::optional<GloveDecoder> decoder;
  if (side) decoder = GloveDecoder::create(spec_.source.text(), *side, GloveDecoderSettings{});
  frame_processor_ = std::make_shared<platform::Mutex<DirectFrameProcessor>>(std::in_place, spec_.source,
                                                                             std::move(decoder));
}

SerialGloveDriverResult SerialGloveDriver::create(DeviceSpec device_spec,
                                                  std::shared_ptr<SerialFactoryLock> serial_factory) {
  // Settings are read first, then the source, then the two are compared, and the first failure is
  // the one returned. The driver is built after all three have passed.
  auto settings = GloveSettings::parse(device_spec.settings);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto source = GloveSource::parse(device_spec.source);
  if (!source) return std::unexpected(std::move(source.error()));
  // A source ending in ".left" with settings.side right is refused here, before a decoder could be
  // made for the wrong hand.
  if (source->side() != settings->side) return fail(std::string(kSourceSideMismatch));
  return std::unique_ptr<SerialGloveDriver>(
      new SerialGloveDriver(std::move(device_spec), std::move(serial_factory), settings->side));
}

SerialGloveDriver::~SerialGloveDriver() {
  // A driver dropped with its link up lets go of everything it started.
  reap_recovery();
  // The stop flag is shared with a recovery's replacement: only a driver that
  // still holds a receive thread raises it.
  if (receive_thread_) {
    // The flag goes up before the join, since a loop that was not told to stop could keep the join
    // waiting. The thread may already be joined: record_link_loss() joins it but leaves the handle
    // in place, hence the joinable() test.
    receive_stop_requested_->store(true, std::memory_order_release);
    if (receive_thread_->thread.joinable()) receive_thread_->thread.join();
  }
}

// The recorder is copied into the broker's context when the port is connected, so a running broker
// keeps the one it was given. attach_runtime() replaces this value, even with null.
void SerialGloveDriver::with_debug_trace(std::shared_ptr<DebugTraceRecorder> debug_trace) {
  debug_trace_ = std::move(debug_trace);
}

void SerialGloveDriver::emit(DiagnosticEvent event) const {
  if (diagnostics_) diagnostics_->emit(std::move(event));
}

// ---------------------------------------------------------------------------
// Connection and identity

std::expected<void, DeviceRuntimeError> SerialGloveDriver::connect_port(bool strict) {
  // `strict` decides one thing here: a strict connect gives the broker no haptics writer, so that
  // link publishes nothing to the haptics topic.
  refused_clear_.reset();
  // A held broker refuses the connect even when its link is lost, because record_link_loss()
  // leaves broker_ in place. teardown_link() has to release it first.
  if (broker_) return fail(std::string(kGloveDriverAlreadyConnected));
  auto opened = open_glove_endpoint(*serial_factory_, spec_);
  if (!opened) return std::unexpected(std::move(opened.error()));

  std::optional<DirectHapticsPublisher> haptics;
  std::optional<DirectTransportDebugContext> debug_context;
  {
    // The lock ends with this block, before the broker is spawned, because the haptics writer
    // handed to the broker takes the same lock.
    auto state = frame_processor_->lock(kDirectFrameProcessorLockPoisoned);
    if (debug_trace_) {
      debug_context =
          DirectTransportDebugContext{.source = state->processor.source().text(), .recorder = *debug_trace_};
    }
  }
  if (!strict) haptics = haptics_topic_writer(frame_processor_);
  DirectGloveBroker broker =
      DirectGloveBroker::spawn(std::move(opened->endpoint), std::move(haptics), std::move(debug_context));
  // The control state is reset before the new handle is put into the connection state, so what the
  // previous link left behind is gone when the handle can be found.
  SerialControlState::reset(serial_control_, spec_.source.text());
  *connection_state_->lock_ignoring_poison() = broker.handle();
  // The handle had to be taken before this line, which moves the broker away.
  broker_.emplace(std::move(broker));

  receive_running_->store(false, std::memory_order_release);
  // A new link starts with both streams counted as off. enable_streams() skips a stream whose flag
  // is already true, so a leftover flag would keep its command from being sent.
  streaming_ = telemetry_enabled_ = imu_enabled_ = false;
  connected_ = true;
  port_name_ = std::move(opened->port_name);
  // Until a connection has been reported, a connect counts as the initial one. Once
  // connection_reports_ is 1 or more, this path leaves nothing for report_connection() to report.
  report_state_ = connection_reports_ == 0 ? ReportState::InitialConnection : ReportState::Nothing;
  reconnect_required_ = false;
  // The old error is cleared before the status is published, so the new link does not show the
  // previous one's failure.
  if (status_reporting_) frame_processor_->lock(kDirectFrameProcessorLockPoisoned)->last_error_text.reset();
  publish_status();
  verify_identity();
  return {};
}

// Needs a handle in the connection state. The reply has to carry a GloveDeviceInfo; another
// message, an acknowledgement included, becomes UnexpectedResponse.
std::expected<GloveDeviceInfo, DeviceRuntimeError> SerialGloveDriver::query_identity() {
  auto handle = live_broker_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  DirectControlReply reply =
      handle->request(GloveCommand::Id, wire_name(GloveCommand::Id), kGloveCommandTimeout);
  if (!reply) return std::unexpected(glove_control_device_error(std::move(reply.error())));
  if (const auto* info = reply->get_if<GloveDeviceInfo>()) return *info;
  return std::unexpected(glove_control_device_error(
      GloveControlError::UnexpectedResponse{.expected = "device identity", .actual = reply->debug()}));
}

void SerialGloveDriver::verify_identity() {
  // Sends nothing to the glove and works from the settings alone. connect_port() sets
  // report_state_ before calling this, so the warning is left out while the initial connection is
  // still to be reported.
  if (!status_reporting_ || report_state_ == ReportState::InitialConnection) return;
  auto settings = GloveSettings::parse(spec_.settings);
  // A configured serial number silences the warning. Settings that cannot be read, or a missing
  // diagnostics hub, end the check quietly, since it must not fail a connect.
  if (!settings || settings->canonical_sn || !diagnostics_) return;
  // Without a configured side there is no hand to name.
  if (!settings->side) return;
  const auto found = spec_.connection.options.find("port");
  const json::Value* port = found == spec_.connection.options.end() ? nullptr : &found->second;
  // A port given as a string is escaped and bounded before it enters the text. A missing or
  // non-string port gives "glove on configured serial port is using configured left-hand identity;
  // ..." for a left glove.
  const std::string port_text = port != nullptr && port->is_string()
                                    ? bounded_escaped(port->get<std::string>())
                                    : std::string("configured serial port");
  const std::string side_text(to_text(*settings->side));
  json::Object fields;
  fields["identity_verified"] = false;
  fields["port"] = port_text;
  fields["side"] = side_text;
  emit(DiagnosticEvent::create(DiagnosticLevel::Warning, "glove_identity_unverified",
                               "glove on " + port_text + " is using configured " + side_text +
                                   "-hand identity; physical identity was not verified",
                               std::nullopt, spec_.source.text(), std::move(fields)));
}

DeviceRuntimeError SerialGloveDriver::report_identity_mismatch(std::string message) {
  emit(DiagnosticEvent::create(DiagnosticLevel::Error, "glove_identity_mismatch", message, std::nullopt,
                               spec_.source.text(), json::Object{}));
  return DeviceRuntimeError(std::move(message));
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::disconnect_link() {
  // Two results are nested: the outer error is the guard's own control error, the inner one is
  // what teardown_link() returned. start_with_rollback() and stop_streams() unpack theirs in the
  // same way.
  auto result = run_guarded_link_operation(serial_control_, [this] { return teardown_link(); });
  if (!result) return std::unexpected(glove_control_device_error(std::move(result.error())));
  return *result;
}

// Does not ask the thread to stop. The caller must have raised the stop flag, or the link's queues
// must be closed, or the join may wait. No thread counts as success.
std::expected<void, DeviceRuntimeError> SerialGloveDriver::join_receive_thread() {
  if (!receive_thread_) return {};
  // The handle leaves the member before the join, so a second call finds nothing and a crashed
  // thread is reported once.
  ReceiveThread thread = std::move(*receive_thread_);
  receive_thread_.reset();
  if (thread.thread.joinable()) thread.thread.join();
  // Read after the join, when the thread can no longer change it. The flag is set by the failure
  // handler given to spawn_thread().
  if (thread.failed->load(std::memory_order_acquire)) return fail(std::string(kGloveReceiveThreadPanicked));
  return {};
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::teardown_link() {
  refused_clear_.reset();
  reap_recovery();
  SerialControlState::reset(serial_control_, spec_.source.text());
  receive_running_->store(false, std::memory_order_release);
  streaming_ = telemetry_enabled_ = imu_enabled_ = reconnect_required_ = false;
  receive_stop_requested_->store(true, std::memory_order_release);
  // The result is kept, not returned, so a crashed thread does not stop the rest of the teardown.
  auto joined = join_receive_thread();
  // The handle is removed after the join and before the broker shuts down, so from here
  // live_broker_handle() answers "not connected".
  connection_state_->lock_ignoring_poison()->reset();

  std::expected<void, DeviceRuntimeError> shutdown;
  if (!broker_) {
    connected_ = false;
    port_name_.reset();
  } else {
    shutdown = broker_->shutdown(false);
    // A broker whose thread outlived the wait stays: the next teardown
    // tries again, and a connect meanwhile is refused.
    const bool still_running = !shutdown && shutdown.error().message() == "glove broker shutdown timed out";
    // The time-out is recognised by its text, so the string above has to stay equal to the one
    // shutdown() reports. Other shutdown errors still release the broker.
    if (still_running) {
      connected_ = true;
    } else {
      broker_.reset();
      connected_ = false;
      port_name_.reset();
    }
  }
  report_state_ = ReportState::Nothing;
  publish_status();
  // Both steps have run by now. When both failed, the thread's failure is the one returned.
  if (!joined) return joined;
  return shutdown;
}

// Ends the reading but leaves the broker and its handle, so commands can still be sent afterwards.
// The running flag drops after the join, and the status published next shows the source as stale.
// Without a thread it succeeds and still publishes.
std::expected<void, DeviceRuntimeError> SerialGloveDriver::stop_receive_thread() {
  receive_stop_requested_->store(true, std::memory_order_release);
  auto joined = join_receive_thread();
  receive_running_->store(false, std::memory_order_release);
  publish_status();
  return joined;
}

DeviceStatus SerialGloveDriver::build_status() const {
  std::optional<std::string> last_error =
      frame_processor_->lock(kDirectFrameProcessorLockPoisoned)->last_error_text;
  DeviceStatus status;
  status.device_type = "glove";
  status.connected = connected_;
  status.stale = !receive_running_->load(std::memory_order_acquire);
  // Seconds since this driver was constructed, not wall-clock time, so values from two drivers
  // cannot be compared.
  status.timestamp =
      std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_origin_).count());
  status.last_error = std::move(last_error);
  status.reconnect_count = reconnect_count_;
  return status;
}

void SerialGloveDriver::publish_status() {
  if (!status_reporting_) return;
  // build_status() takes the frame processor's lock itself, so it has to finish before the next
  // line takes that lock for publishing.
  DeviceStatus status = build_status();
  frame_processor_->lock(kDirectFrameProcessorLockPoisoned)->processor.publish_status(status);
}

// ---------------------------------------------------------------------------
// Stream control

std::expected<DirectBrokerHandle, DeviceRuntimeError> SerialGloveDriver::live_broker_handle() const {
  // Returns a copy, so the connection state is not locked while a command waits for its reply. A
  // lost link keeps its handle here until teardown_link() removes it, so finding one does not
  // prove that the port still works.
  auto state = connection_state_->lock_ignoring_poison();
  if (!*state) return fail(std::string(kGloveDriverNotConnected));
  return **state;
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::enable_streams(
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // Sends a command just for streams that are wanted and not yet on, which lets enable_stream()
  // call this on a running source. Cancellation is checked before, between and after the commands.
  // Once a command may have been sent, a cancel switches off every stream that is on, earlier ones
  // included.
  refused_clear_.reset();
  auto handle = live_broker_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (cancel_raised(cancelled)) return std::unexpected(glove_recovery_cancelled_error());
  // Remembers whether this call switched the IMU on. If telemetry then fails, that IMU stream is
  // undone, while one that was running before stays on.
  bool enabled_imu_here = false;
  if (imu_wanted_ && !imu_enabled_) {
    if (auto sent = send_stream_command(*handle, GloveCommand::ImuOn); !sent) return sent;
    imu_enabled_ = true;
    enabled_imu_here = true;
  }
  if (cancel_raised(cancelled)) {
    roll_back_streams(*handle);
    return std::unexpected(glove_recovery_cancelled_error());
  }
  if (telemetry_wanted_ && !telemetry_enabled_) {
    auto sent = send_stream_command(*handle, GloveCommand::TelemetryOn);
    if (!sent) {
      if (enabled_imu_here) {
        if (send_stream_command(*handle, GloveCommand::ImuOff)) {
          imu_enabled_ = false;
        } else {
          // The glove may still be sending IMU data and nobody can tell, so the link is closed and
          // marked. The caller gets the telemetry error, which came first.
          reconnect_required_ = true;
          handle->close_with("IMU rollback failed after telemetry enable failure; reconnect required");
        }
      }
      return sent;
    }
    telemetry_enabled_ = true;
    // Routing advanced the epoch for this acknowledgement: telemetry queued
    // before it is stale.
    current_telemetry_epoch_->store(handle->telemetry_epoch(), std::memory_order_release);
  }
  if (cancel_raised(cancelled)) {
    roll_back_streams(*handle);
    return std::unexpected(glove_recovery_cancelled_error());
  }
  return {};
}

// No telemetry item carries this epoch: whatever a glove still sends after
// acknowledging "telemetry off" is dropped before it is decoded, until the
// next "telemetry on" is acknowledged and its epoch stored.
void SerialGloveDriver::switch_telemetry_off() {
  current_telemetry_epoch_->store(kTelemetrySwitchedOff, std::memory_order_release);
}

// Tries both streams even when the first refuses, and returns nothing: a failure shows in
// reconnect_required_ and the closed link. A flag is cleared on acknowledgement alone, so a stream
// that did not confirm still counts as on.
void SerialGloveDriver::roll_back_streams(const DirectBrokerHandle& handle) {
  bool failed = false;
  if (telemetry_enabled_) {
    if (send_stream_command(handle, GloveCommand::TelemetryOff)) {
      telemetry_enabled_ = false;
      switch_telemetry_off();
    } else {
      failed = true;
    }
  }
  if (imu_enabled_) {
    if (send_stream_command(handle, GloveCommand::ImuOff)) {
      imu_enabled_ = false;
    } else {
      failed = true;
    }
  }
  if (failed) {
    reconnect_required_ = true;
    handle.close_with("stream rollback failed; reconnect required");
  }
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::join_receive_and_roll_back(
    const DirectBrokerHandle& handle) {
  // The streams are rolled back even when the thread had crashed; its error is returned
  // afterwards.
  auto stopped = stop_receive_thread();
  roll_back_streams(handle);
  return stopped;
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::start_streams(
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  refused_clear_.reset();
  // With the stream state in doubt no command is sent. If the transport has failed meanwhile, that
  // failure is returned, since it says more than the general text.
  if (reconnect_required_) {
    std::optional<DirectBrokerHandle> handle = *connection_state_->lock_ignoring_poison();
    if (!handle || !handle->take_transport_failure()) {
      return fail("glove stream state is ambiguous; reconnect required");
    }
    return std::unexpected(glove_control_device_error(handle->terminal_or_stopped()));
  }
  if (streaming_) return {};
  auto result = start_streams_body(cancelled);
  // The body sets streaming_ before the glove has confirmed anything, so a failure on whichever
  // path has to take it back here.
  if (!result) streaming_ = false;
  return result;
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::start_streams_body(
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  auto handle = live_broker_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Telemetry that arrived before the start is dropped in one pass.
  while (true) {
    // Each item received is discarded and the loop goes on. A closed queue means the broker has
    // ended, which fails the start; an empty one ends the loop.
    auto item = handle->queues().telemetry.try_recv();
    if (item) continue;
    if (item.error() == NoValue::closed) {
      return std::unexpected(glove_control_device_error(handle->terminal_or_stopped()));
    }
    break;
  }
  streaming_ = true;
  if (auto enabled = enable_streams(cancelled); !enabled) return enabled;
  // With a receive thread already held, no second one is spawned and no first pose is awaited.
  if (receive_thread_) return {};
  handle = live_broker_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (cancel_raised(cancelled)) {
    roll_back_streams(*handle);
    return std::unexpected(glove_recovery_cancelled_error());
  }

  // Both flags are set before the spawn. An earlier stop leaves the stop flag raised, which would
  // tell the new loop to end at once, and the status published next must already count the source
  // as running.
  receive_running_->store(true, std::memory_order_release);
  receive_stop_requested_->store(false, std::memory_order_release);
  publish_status();
  // Room for one result is enough: the loop reports its first pose, or the error that kept it from
  // one.
  auto [first_pose_tx, first_pose_rx] = make_channel<FirstPoseResult>(1);
  // The thread gets a copy of the handle and shared pointers, but no pointer to the driver. The
  // driver's plain members, such as streaming_, are therefore not touched by the loop.
  DirectReceiveContext context{
      .handle = *handle,
      .first_pose_sender = std::move(first_pose_tx),
      .receive_stop_requested = receive_stop_requested_,
      .current_telemetry_epoch = current_telemetry_epoch_,
      .frame_processor = frame_processor_,
      .receive_running = receive_running_,
      .recovery_cancelled = cancelled,
  };
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{},
      [context = std::move(context)]() mutable { glove_receive_loop(std::move(context)); },
      [failed](std::string_view) { failed->store(true, std::memory_order_release); });
  if (!thread) throw InvariantFailure("failed to spawn thread");
  receive_thread_.emplace(ReceiveThread{std::move(*thread), failed});

  // Without telemetry no pose can arrive, so waiting would end in a time-out; the start succeeds
  // at once.
  if (!telemetry_enabled_) return {};
  auto first = first_pose_rx.recv_until(std::chrono::steady_clock::now() + kGloveFirstPoseTimeout);
  // `first` tells whether something came through the channel in time, `*first` whether it was a
  // pose or the loop's error. That gives three outcomes: pose, silence and reported error.
  if (first && *first) {
    if (cancel_raised(cancelled)) {
      if (auto joined = join_receive_and_roll_back(*handle); !joined) return joined;
      return std::unexpected(glove_recovery_cancelled_error());
    }
    return {};
  }
  if (!first) {
    // Silence can also mean a crashed thread. Its join failure is returned first, then a
    // cancellation, and FirstPoseTimeout if neither applies.
    if (auto joined = join_receive_and_roll_back(*handle); !joined) return joined;
    if (cancel_raised(cancelled)) return std::unexpected(glove_recovery_cancelled_error());
    return std::unexpected(glove_control_device_error(GloveControlError::FirstPoseTimeout{}));
  }
  (void)stop_receive_thread();
  // The loop has told its own error, so the join's result above is dropped and that error is
  // returned once the streams are rolled back.
  roll_back_streams(*handle);
  return std::unexpected(glove_control_device_error(std::move(first->error())));
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::disable_streams() {
  // A source that is not streaming stops successfully without a command, even with no link.
  if (!streaming_) return {};
  auto handle = live_broker_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  // An unplugged glove has nothing left to switch off, and no command
  // could reach it: the stop succeeds, and the loss is told as a cycle
  // would tell it.
  if (port_ended(*handle)) return let_go_of_ended_link(*handle);
  // A time-out keeps the link: a glove that is still there but does not
  // answer is asked again by the retry, not let go of as if its port had
  // ended.
  std::vector<DeviceRuntimeError> failures;
  if (telemetry_enabled_) {
    if (auto sent = send_stream_command(*handle, GloveCommand::TelemetryOff, OnControlTimeout::KeepLink)) {
      // Cleared by the acknowledgement, so a retry skips what is done. If "telemetry off" was
      // confirmed and "imu off" timed out, the next stop sends "imu off" alone.
      telemetry_enabled_ = false;
      switch_telemetry_off();
    } else {
      failures.push_back(std::move(sent.error()));
    }
  }
  if (imu_enabled_) {
    if (auto sent = send_stream_command(*handle, GloveCommand::ImuOff, OnControlTimeout::KeepLink)) {
      imu_enabled_ = false;
    } else {
      failures.push_back(std::move(sent.error()));
    }
  }
  // The port ended while the commands were on their way: the same as
  // above. A glove that is still there but refuses or does not answer
  // fails the stop and is left as it was found, still connected and read,
  // with the streams it did not switch off still on: the source stays
  // started, and a retry sends what was not acknowledged again. Only an
  // acknowledgement makes the stop succeed.
  if (!failures.empty() && port_ended(*handle)) return let_go_of_ended_link(*handle);
  if (!failures.empty()) return std::unexpected(joined_failures(std::move(failures)));
  // The thread is stopped after the glove has confirmed everything, so a refused stop leaves it
  // reading.
  if (auto stopped = stop_receive_thread(); !stopped) {
    // The streams are off but the thread's end is unknown.
    reconnect_required_ = true;
    handle->close_with("stream disable failed; reconnect required");
    return stopped;
  }
  streaming_ = false;
  return {};
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::let_go_of_ended_link(
    const DirectBrokerHandle& handle) {
  switch_telemetry_off();
  // The transport failure stays flagged: a runtime that keeps the source
  // connected (a runner's shutdown) still takes it up in its next cycle and
  // recovers the link.
  record_link_loss(glove_control_device_error(handle.terminal_or_stopped()));
  // record_link_loss() has already joined the thread. This drops the handle it left and reports a
  // crash, if there was one.
  return join_receive_thread();
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::start_with_rollback() {
  auto started = run_guarded_link_operation(serial_control_, [this] { return start_streams(nullptr); });
  if (!started) return std::unexpected(glove_control_device_error(std::move(started.error())));
  // The guard's own error has returned above without a disconnect; the rollback below is for a
  // start that ran and failed.
  if (*started) return {};
  DeviceRuntimeError original = std::move(started->error());
  // A failed start gives up the whole link, not just the streams, so the source must be connected
  // again before the next start.
  auto rolled_back = disconnect_link();
  // After a clean rollback the original error goes out whole, cause included. If the rollback
  // fails too, both texts are merged into an error without a cause.
  if (rolled_back) return std::unexpected(std::move(original));
  return fail("glove start rollback failed: " + rolled_back.error().message() +
              "; original start failure: " + original.message());
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::stop_streams() {
  // A refusal remembered by clear() is dropped before the glove is asked again, so stop() cannot
  // return an outdated one later.
  refused_clear_.reset();
  auto stopped = run_guarded_link_operation(serial_control_, [this] { return disable_streams(); });
  if (!stopped) return std::unexpected(glove_control_device_error(std::move(stopped.error())));
  return *stopped;
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::restart_streams_after_recovery(
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // Unlike start_with_rollback(), a failure here does not disconnect the link; it goes back to the
  // caller. The cancel flag is passed on, so a recovery can be called off while it waits between
  // commands.
  auto started =
      start_streams_on_live_link(serial_control_, spec_.source.text(),
                                 [&](const DirectBrokerHandle&) { return start_streams(cancelled); });
  if (!started) return std::unexpected(glove_control_device_error(std::move(started.error())));
  return *started;
}

// ---------------------------------------------------------------------------
// The runtime's operations

std::expected<void, DeviceRuntimeError> SerialGloveDriver::owns(const SourceId& source) const {
  if (source.text() == spec_.source.text()) return {};
  return fail("serial glove physical driver does not own " + source.text());
}

void SerialGloveDriver::attach_runtime(const SourceId& /*source*/, const DeviceRuntimeContext& context) {
  debug_trace_ = context.debug_trace;
  // A context without a hub keeps the previous one, whereas the debug trace above is replaced in
  // either case.
  if (context.diagnostics) {
    diagnostics_ = context.diagnostics;
    serial_control_.set_diagnostics(context.diagnostics);
  }
  // Held to the end, so the processor and both observers change together as seen by others that
  // take this lock.
  auto state = frame_processor_->lock(kDirectFrameProcessorLockPoisoned);
  state->processor.attach_runtime(context);
  // Cleared first, so a context without a trace leaves no observer of an earlier runtime behind.
  state->frame_rejected_observer.reset();
  state->frame_quality_observer.reset();
  if (context.debug_trace) {
    DebugContext debug_context;
    debug_context.sample_source = spec_.source.text();
    debug_context.source = spec_.source.text();
    auto rejected = share_debug_projection<FrameRejectedRecord>(
        [](const FrameRejectedRecord& record) -> DebugProjectionResult {
          return frame_record_detail(record);
        });
    // The same projection is passed for both of the probe's views, so they show the same content.
    // The quality probe below does likewise.
    state->frame_rejected_observer = context.debug_trace->observer(DebugProbe<FrameRejectedRecord>::create(
        "transport", "frame_rejected", /*lossy=*/true, debug_context, rejected, rejected));
    auto quality = share_debug_projection<FrameQualityRecord>(
        [](const FrameQualityRecord& record) -> DebugProjectionResult {
          return frame_record_detail(record);
        });
    state->frame_quality_observer = context.debug_trace->observer(DebugProbe<FrameQualityRecord>::create(
        "device", "frame_quality", /*lossy=*/true, debug_context, quality, quality));
  }
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::connect() { return connect_port(false); }

void SerialGloveDriver::report_connection(std::span<const SourceId> sources) {
  bool listed = false;
  for (const auto& source : sources) listed = listed || source.text() == spec_.source.text();
  const ReportState previous = report_state_;
  // The pending report is used up whatever follows: an unlisted source or missing identity does
  // not leave it for a later call.
  report_state_ = ReportState::Nothing;
  if (!listed || previous == ReportState::Nothing) return;
  auto settings = GloveSettings::parse(spec_.settings);
  if (!settings || !settings->identity) return;
  // Counted before the event is built, so the first report carries 1. A count above 0 also tells
  // connect_port() that the initial connection is past.
  connection_reports_ += 1;
  const GloveDeviceInfo& identity = *settings->identity;
  const ConnectionEvent event = ConnectionEvent::device_connected(
      spec_.source.text(), identity.canonical_sn, identity.device_type, identity.model,
      identity.firmware_version, to_text(identity.hand), identity.hand_source,
      port_name_ ? std::optional<std::string_view>(*port_name_) : std::nullopt, connection_reports_,
      previous == ReportState::Reconnection);
  report_connection_installed(event, debug_trace_.get(), diagnostics_.get());
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::start(const SourceId& source) {
  if (auto owned = owns(source); !owned) return owned;
  return start_with_rollback();
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::stop_streams(const SourceId& source) {
  if (auto owned = owns(source); !owned) return owned;
  return stop_streams();
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::stop(const SourceId& source) {
  if (auto owned = owns(source); !owned) return owned;
  // A stop right after a refused clear asks the glove nothing more: one
  // stop of the instance sends each command once and waits for it once.
  if (refused_clear_) {
    // Handed out once; a further stop sends its commands to the glove again.
    DeviceRuntimeError refused = std::move(*refused_clear_);
    refused_clear_.reset();
    return std::unexpected(std::move(refused));
  }
  return stop_streams();
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::disconnect() { return disconnect_link(); }

DeviceStatus SerialGloveDriver::device_status(const SourceId& /*source*/) { return build_status(); }

std::optional<DeviceRuntimeError> SerialGloveDriver::poll_transport_failure() {
  std::optional<DirectBrokerHandle> handle = *connection_state_->lock_ignoring_poison();
  // No handle or no pending failure means there is nothing to report. The handle was copied out,
  // so the connection state is not locked during the join in record_link_loss().
  if (!handle || !handle->take_transport_failure()) return std::nullopt;
  DeviceRuntimeError error = glove_control_device_error(handle->terminal_or_stopped());
  record_link_loss(error);
  return error;
}

void SerialGloveDriver::record_link_loss(const DeviceRuntimeError& error) {
  refused_clear_.reset();
  // The failed broker has closed its queues, so a running receive thread is
  // ending: its report goes first, and the lost link's status below is the
  // last word. The handle stays, so a later teardown still sees whether the
  // thread failed.
  if (receive_thread_ && receive_thread_->thread.joinable()) receive_thread_->thread.join();
  // connected_ drops while broker_ and its handle stay, so a teardown is still due before
  // connect_port() accepts a new link.
  connected_ = false;
  receive_running_->store(false, std::memory_order_release);
  streaming_ = telemetry_enabled_ = imu_enabled_ = reconnect_required_ = false;
  // Set after the join, so the ending thread cannot overwrite it, and before the publish, so the
  // status carries it.
  frame_processor_->lock(kDirectFrameProcessorLockPoisoned)->last_error_text = error.message();
  publish_status();
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::enable_stream(const SourceId& source,
                                                                         std::string_view topic_key) {
  if (auto owned = owns(source); !owned) return owned;
  // Kept so that a refused change can be undone: without the restore below, the next start would
  // ask for the stream that has just failed.
  const bool telemetry_before = telemetry_wanted_;
  const bool imu_before = imu_wanted_;
  // The IMU key asks for both streams, the telemetry key for telemetry alone. Another key succeeds
  // and changes nothing.
  if (topic_key == device_imu_topic_key(spec_.source)) {
    imu_wanted_ = true;
  } else if (topic_key != device_telemetry_topic_key(spec_.source)) {
    return {};
  }
  // An IMU subscriber needs the telemetry stream as well.
  telemetry_wanted_ = true;
  // While not streaming, the wish is only recorded; the next start sends the command.
  if (streaming_) {
    if (auto applied = enable_streams(nullptr); !applied) {
      telemetry_wanted_ = telemetry_before;
      imu_wanted_ = imu_before;
      return applied;
    }
  }
  return {};
}

std::expected<void, DeviceRuntimeError> SerialGloveDriver::clear(const SourceId& source) {
  if (auto owned = owns(source); !owned) return owned;
  refused_clear_.reset();
  if (reconnect_required_) {
    // The glove's stream state is unknown: no command, only the thread.
    reconnect_required_ = false;
    return stop_receive_thread();
  }
  auto cleared = stop_streams();
  // Still streaming: the glove refused or did not answer.
  if (!cleared && streaming_ && !reconnect_required_) refused_clear_ = cleared.error();
  return cleared;
}

}  // namespace movra
