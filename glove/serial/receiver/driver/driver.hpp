#pragma once
// The physical driver of one receiver dongle and the one or two gloves (one
// per hand) behind it. It owns the receiver's connection (broker and receive
// thread), checks on every connect that the dongle is the configured
// receiver with the configured gloves on their routes, starts and stops each
// glove's snapshot stream, turns the broker's route health reports into
// peer events, and recovers a lost receiver on a thread of its own.
//
// Threads: the runtime calls every operation under the driver's lock, one at
// a time. The source table and the peer-health table are shared with the
// receive thread and the recovery thread; every change of a source's
// `started` flag and stream epoch is made under the "receiver source" lock,
// so it never interleaves with the publication of a snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/factory/factory.hpp"
#include "glove/serial/receiver/link/connection.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

inline constexpr std::string_view kReceiverSourceCountInvalid =
    "receiver physical driver requires one or two glove sources";
inline constexpr std::string_view kReceiverSameSideTwice =
    "receiver physical driver cannot own two gloves on the same side";
inline constexpr std::string_view kReceiverRecoveryStillStopping =
    "previous receiver recovery is still stopping";
inline constexpr std::string_view kReceiverNotConnected = "receiver is not connected";
inline constexpr std::string_view kReceiverSourceNotConnected = "receiver source is not connected";
inline constexpr std::string_view kReceiverStreamControlInvalid =
    "receiver stream control returned an invalid response";
inline constexpr std::string_view kReceiverBindingMissing = "receiver physical source binding must exist";
inline constexpr std::string_view kReceiverRecoveryRunning =
    "receiver connection recovery is already running";
inline constexpr std::string_view kReceiverRecoveryNoResult = "receiver recovery stopped without a result";
inline constexpr std::string_view kReceiverRecoveryPanicked = "receiver recovery thread panicked";
inline constexpr std::string_view kReceiverCancelledLockPoisoned = "receiver cancelled-source lock poisoned";
inline constexpr std::string_view kReceiverEnabledLockPoisoned = "receiver enabled-source lock poisoned";

class DiagnosticsHub;
class DebugTraceRecorder;

// A running recovery attempt as the driver holds it (recovery.cpp).
struct ReceiverRecoveryAttempt;

class ReceiverPhysicalDriver final : public PhysicalDriver {
 public:
  // One or two gloves, at most one per side; the refusals are the two texts
  // above. `serial_factory` is the glove module's shared factory lock.
  [[nodiscard]] static std::expected<std::unique_ptr<ReceiverPhysicalDriver>, DeviceRuntimeError> create(
      std::string physical_id, std::string receiver_sn, DeviceSpec device_spec,
      DeviceSpec recovery_device_spec, std::vector<ReceiverGloveRoute> gloves,
      std::shared_ptr<SerialFactoryLock> serial_factory);

  // Cancels a recovery attempt and waits for it, then drops the connection
  // (its broker and receive thread are stopped and joined).
  ~ReceiverPhysicalDriver() override;

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override;
  std::expected<void, DeviceRuntimeError> connect() override;
  void report_connection(std::span<const SourceId> sources) override;
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override;
  // stop_streams, stop and clear all end the source's stream the same way.
  std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& source) override {
    return stop(source);
  }
  std::expected<void, DeviceRuntimeError> stop(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> clear(const SourceId& source) override { return stop(source); }
  std::expected<void, DeviceRuntimeError> disconnect() override;
  // A source the driver does not own is a broken invariant.
  DeviceStatus device_status(const SourceId& source) override;
  std::optional<DeviceRuntimeError> poll_transport_failure() override;
  std::optional<PeerHealthChange> poll_peer_health() override;
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> sources,
                                                         std::span<const SourceId> resume) override;
  std::optional<RecoveryOutcome> poll_recovery() override;
  void cancel_recovery() override { cancel_recovery_and_wait(); }
  void release_source(const SourceId& source) override;

  // No recovery attempt is held.
  [[nodiscard]] bool recovery_settled() const noexcept { return recovery_ == nullptr; }
  // Every source that is connected or started becomes neither, with `error`
  // as its last error, and publishes its status; the others are untouched.
  void mark_all_disconnected(std::optional<std::string> error);
  // Clears every pending connection report, then ends a recovery attempt:
  // raises its cancel flag, waits for its thread and closes what it found.
  void cancel_recovery_and_wait();

 private:
  friend struct ReceiverPhysicalDriverTestAccess;

  enum class PendingReport : std::uint8_t { None, InitialConnect, Reconnect };

  ReceiverPhysicalDriver(std::string physical_id, std::string receiver_sn, DeviceSpec device_spec,
                         DeviceSpec recovery_device_spec, std::shared_ptr<SerialFactoryLock> serial_factory,
                         std::shared_ptr<ReceiverSourceTable> sources);

  [[nodiscard]] double timestamp() const;
  [[nodiscard]] std::expected<ReceiverGloveRoute, DeviceRuntimeError> route_of(const SourceId& source) const;
  // GloveStreamControl for the route, checking the reply against `enable`.
  [[nodiscard]] std::expected<void, DeviceRuntimeError> stream_control(const ReceiverGloveRoute& route,
                                                                       bool enable) const;

  std::shared_ptr<DebugTraceRecorder> debug_trace_;
  std::shared_ptr<DiagnosticsHub> diagnostics_;
  std::optional<ReceiverConnection> connection_;
  std::unique_ptr<ReceiverRecoveryAttempt> recovery_;
  std::string physical_id_;
  std::string receiver_sn_;
  DeviceSpec device_spec_;
  DeviceSpec recovery_device_spec_;
  std::deque<PeerHealthChange> peer_events_;
  std::optional<std::string> port_label_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<SerialFactoryLock> serial_factory_;
  std::shared_ptr<ReceiverSourceTable> sources_;
  std::shared_ptr<ReceiverPeerHealthTable> peer_health_;
  std::uint64_t connection_count_ = 0;
  PendingReport pending_connection_report_ = PendingReport::None;
};

// The status of a glove behind the receiver: connected, stale while its
// stream is not started, its last error and reconnect count.
[[nodiscard]] DeviceStatus receiver_glove_device_status(const ReceiverSourceBinding& binding,
                                                        double timestamp);
// The same status, published on the source's status topic.
void publish_receiver_glove_status(ReceiverSourceBinding& binding, double timestamp);

// The error-level "receiver_identity_mismatch" diagnostic with the error's
// message, from `label`; nothing without a hub.
void emit_receiver_identity_mismatch(DiagnosticsHub* diagnostics, std::string_view label,
                                     const DeviceRuntimeError& error);

// The configured "port" of the device's serial connection, if any.
[[nodiscard]] std::optional<std::string> configured_port_label(const DeviceSpec& device);

}  // namespace movra
