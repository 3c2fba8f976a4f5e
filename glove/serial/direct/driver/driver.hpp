#pragma once
// The physical driver of one glove attached straight to a serial port (the
// "serial glove physical driver" of its messages). Building it opens
// nothing; connecting opens the port and starts the broker that owns it;
// starting switches the glove's streams on and runs the receive thread;
// after a link failure the runtime asks it to recover, which runs one
// reconnection attempt per call on a thread of its own and adopts the
// replacement connection into this driver, so the glove's topics and frame
// state stay the same objects across reconnections.
//
// Threads: the runtime calls every operation under the driver's lock, one at
// a time. The driver shares with its receive thread only the atomics below,
// the frame processor (behind its own lock) and the first-pose channel, and
// with a recovery attempt only those, its serial factory, its diagnostics
// and the attempt's cancel flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/models/status.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/broker/serial_control.hpp"
#include "glove/serial/direct/driver/frame_acceptance.hpp"
#include "glove/serial/direct/driver/receive_loop.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "glove/serial/factory/factory.hpp"
#include "platform/thread.hpp"

namespace movra {

class DiagnosticsHub;

inline constexpr std::string_view kGloveDriverNotConnected = "glove driver is not connected";
inline constexpr std::string_view kGloveDriverAlreadyConnected = "glove driver is already connected";
inline constexpr std::string_view kGloveReceiveThreadPanicked = "glove receive thread panicked";
inline constexpr std::string_view kGloveRecoveryCancelled = "glove connection recovery was cancelled";
inline constexpr std::chrono::seconds kGloveCommandTimeout{1};
inline constexpr std::chrono::seconds kGloveFirstPoseTimeout{1};
// The driver's telemetry epoch while the stream is switched off.
inline constexpr std::uint64_t kTelemetrySwitchedOff = ~std::uint64_t{0};

// A DeviceRuntimeError carrying a control error: its text, and the error
// itself as the cause.
[[nodiscard]] DeviceRuntimeError glove_control_device_error(GloveControlError error);

// "telemetry on" and friends as one exchange that must be acknowledged;
// `on_timeout` says what a time-out does to the link.
[[nodiscard]] std::expected<void, DeviceRuntimeError> send_stream_command(
    const DirectBrokerHandle& handle, GloveCommand command,
    OnControlTimeout on_timeout = OnControlTimeout::EndLink);

class SerialGloveDriver;
using SerialGloveDriverResult = std::expected<std::unique_ptr<SerialGloveDriver>, DeviceRuntimeError>;

class SerialGloveDriver final : public PhysicalDriver {
 public:
  enum class ReportState : std::uint8_t { Nothing, InitialConnection, Reconnection };

  // Checks the declaration's settings and source and builds a disconnected
  // driver; the factory lock is the glove module's shared one.
  [[nodiscard]] static SerialGloveDriverResult create(DeviceSpec device_spec,
                                                      std::shared_ptr<SerialFactoryLock> serial_factory);
  ~SerialGloveDriver() override;

  // Lends the driver a debug trace until a runtime brings its own.
  void with_debug_trace(std::shared_ptr<DebugTraceRecorder> debug_trace);

  // --- connection and identity ---
  // Opens the port and starts the broker; `strict` is the probe connection
  // (strict routing, no haptics topic writer).
  std::expected<void, DeviceRuntimeError> connect_port(bool strict);
  [[nodiscard]] std::expected<GloveDeviceInfo, DeviceRuntimeError> query_identity();
  void verify_identity();
  DeviceRuntimeError report_identity_mismatch(std::string message);
  // Tears the link down unless factory calibration or another exclusive
  // control exchange holds it.
  std::expected<void, DeviceRuntimeError> disconnect_link();
  std::expected<void, DeviceRuntimeError> stop_receive_thread();
  [[nodiscard]] DeviceStatus build_status() const;
  void publish_status();

  // --- stream control ---
  std::expected<void, DeviceRuntimeError> start_with_rollback();
  std::expected<void, DeviceRuntimeError> start_streams(const std::shared_ptr<std::atomic<bool>>& cancelled);
  std::expected<void, DeviceRuntimeError> enable_streams(const std::shared_ptr<std::atomic<bool>>& cancelled);
  std::expected<void, DeviceRuntimeError> stop_streams();
  std::expected<void, DeviceRuntimeError> restart_streams_after_recovery(
      const std::shared_ptr<std::atomic<bool>>& cancelled);
  [[nodiscard]] std::expected<DirectBrokerHandle, DeviceRuntimeError> live_broker_handle() const;

  // --- the runtime's operations ---
  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override;
  std::expected<void, DeviceRuntimeError> connect() override;
  void report_connection(std::span<const SourceId> sources) override;
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> stop(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> disconnect() override;
  DeviceStatus device_status(const SourceId& source) override;
  std::optional<DeviceRuntimeError> poll_transport_failure() override;
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> sources,
                                                         std::span<const SourceId> resume) override;
  std::optional<RecoveryOutcome> poll_recovery() override;
  void cancel_recovery() override;
  std::expected<void, DeviceRuntimeError> enable_stream(const SourceId& source,
                                                        std::string_view topic_key) override;
  std::expected<void, DeviceRuntimeError> clear(const SourceId& source) override;

  // The link the glove module's serial control and haptics capabilities
  // reach.
  [[nodiscard]] const GloveConnectionHandle& serial_control() const noexcept { return serial_control_; }

 private:
  friend struct SerialGloveDriverTestAccess;

  struct ReceiveThread {
    platform::Thread thread;
    std::shared_ptr<std::atomic<bool>> failed;
  };
  struct RecoveryState;
  struct RecoveryRequest;
  friend void glove_recovery_loop(const std::shared_ptr<RecoveryRequest>& request);

  SerialGloveDriver(DeviceSpec device_spec, std::shared_ptr<SerialFactoryLock> serial_factory,
                    std::optional<GloveSide> side);

  std::expected<void, DeviceRuntimeError> owns(const SourceId& source) const;
  std::expected<void, DeviceRuntimeError> teardown_link();
  void reap_recovery();
  std::expected<void, DeviceRuntimeError> join_receive_thread();
  std::expected<void, DeviceRuntimeError> start_streams_body(
      const std::shared_ptr<std::atomic<bool>>& cancelled);
  std::expected<void, DeviceRuntimeError> disable_streams();
  // The streams of a link whose port ended, let go without a command: the
  // loss recorded and published, the receive thread joined.
  std::expected<void, DeviceRuntimeError> let_go_of_ended_link(const DirectBrokerHandle& handle);
  // What a cycle does with a link whose transport failed: the ending receive
  // thread joined, the link marked lost with `error` and its status
  // published.
  void record_link_loss(const DeviceRuntimeError& error);
  void switch_telemetry_off();
  void roll_back_streams(const DirectBrokerHandle& handle);
  std::expected<void, DeviceRuntimeError> join_receive_and_roll_back(const DirectBrokerHandle& handle);
  void emit(DiagnosticEvent event) const;

  std::shared_ptr<DebugTraceRecorder> debug_trace_;
  std::optional<DirectGloveBroker> broker_;
  std::unique_ptr<RecoveryState> recovery_;
  DeviceSpec spec_;
  std::shared_ptr<DirectConnectionState> connection_state_;
  GloveConnectionHandle serial_control_;
  std::optional<std::string> port_name_;
  std::chrono::steady_clock::time_point clock_origin_;
  std::optional<ReceiveThread> receive_thread_;
  SharedDirectFrameProcessor frame_processor_;
  std::shared_ptr<std::atomic<bool>> receive_running_;
  std::shared_ptr<std::atomic<bool>> receive_stop_requested_;
  std::shared_ptr<std::atomic<std::uint64_t>> current_telemetry_epoch_;
  std::shared_ptr<SerialFactoryLock> serial_factory_;
  std::shared_ptr<DiagnosticsHub> diagnostics_;
  std::uint64_t connection_reports_ = 0;
  std::uint64_t reconnect_count_ = 0;
  bool streaming_ = false;
  bool telemetry_wanted_ = false;
  bool imu_wanted_ = false;
  bool telemetry_enabled_ = false;
  bool imu_enabled_ = false;
  bool reconnect_required_ = false;
  // The refusal of the clear that just failed, which the stop that follows
  // it in the same lifecycle pass answers again instead of asking the glove
  // a second time; any other stream operation forgets it.
  std::optional<DeviceRuntimeError> refused_clear_;
  bool connected_ = false;
  bool status_reporting_ = true;
  ReportState report_state_ = ReportState::Nothing;
};

}  // namespace movra
