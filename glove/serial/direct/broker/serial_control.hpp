#pragma once
// The serial-control record of a directly attached glove: what the driver and
// the glove's serial-control and haptics capabilities share about one glove
// (its source, a weak view of the live link, whether factory calibration is
// active), and the guarded ways of reaching the live broker through it.
//
// Lock order: the connection-state lock is released before the control gate
// is taken; the SerialControlState lock comes after the gate, and the broker's
// terminal lock may be taken while it is held. The connection-state and
// SerialControlState locks are used even after a holder failed.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "platform/mutex.hpp"

namespace movra {

// Empty while no broker runs; a copy of the live broker's handle while a link
// is up. Owned by the driver; the record holds it weakly.
using DirectConnectionState = platform::Mutex<std::optional<DirectBrokerHandle>>;

class GloveConnectionHandle;

// Whether factory calibration is active on one glove.
struct SerialControlState {
  platform::Mutex<bool> factory_calibration_active{false};

  [[nodiscard]] bool is_factory_calibration_active() {
    return *factory_calibration_active.lock_ignoring_poison();
  }
  // UnsupportedConnection for a source other than the record's.
  static std::expected<void, GloveControlError> set_factory_calibration_active(
      const GloveConnectionHandle& record, std::string_view source, bool value);
  // Inactive again for the record's own source; another source changes
  // nothing and reports nothing.
  static void reset(const GloveConnectionHandle& record, std::string_view source);
};

class GloveConnectionHandle {
 public:
  using DiagnosticsSlot = platform::Mutex<DiagnosticsHubHandle>;

  // A fresh SerialControlState (inactive) and an empty diagnostics slot.
  GloveConnectionHandle(std::string source, const std::shared_ptr<DirectConnectionState>& connection_state)
      : source_(std::move(source)),
        connection_state_(connection_state),
        serial_control_(std::make_shared<SerialControlState>()),
        diagnostics_(std::make_shared<DiagnosticsSlot>()) {}

  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] std::shared_ptr<DirectConnectionState> connection_state() const {
    return connection_state_.lock();
  }
  [[nodiscard]] const std::shared_ptr<SerialControlState>& serial_control() const noexcept {
    return serial_control_;
  }

  // Replaces the hub the capabilities report through (null: none).
  void set_diagnostics(DiagnosticsHubHandle hub) const {
    *diagnostics_->lock_ignoring_poison() = std::move(hub);
  }
  [[nodiscard]] DiagnosticsHubHandle diagnostics() const { return *diagnostics_->lock_ignoring_poison(); }

  // The live link's haptics link; none while no broker runs.
  [[nodiscard]] std::optional<DirectHapticsLink> upgrade() const;
  // Whether a broker runs behind the record: false once the driver is gone
  // or while no link is up.
  [[nodiscard]] bool is_live() const;

 private:
  std::string source_;
  std::weak_ptr<DirectConnectionState> connection_state_;
  std::shared_ptr<SerialControlState> serial_control_;
  std::shared_ptr<DiagnosticsSlot> diagnostics_;
};

// A copy of the live handle: UnsupportedConnection for a foreign source,
// NotConnected when the driver is gone or no broker runs.
[[nodiscard]] std::expected<DirectBrokerHandle, GloveControlError> acquire_live_broker_handle(
    const GloveConnectionHandle& record, std::string_view source);

namespace detail {
// The live handle, copied under the connection-state lock; none when the
// driver is gone or no broker runs.
[[nodiscard]] std::optional<DirectBrokerHandle> live_handle(const GloveConnectionHandle& record);
}  // namespace detail

// Runs one link operation of the driver (start streams, stop streams,
// disconnect). With no live broker it runs at once, without gate or checks.
// Otherwise it holds the control gate (shared) while it runs, and refuses
// with DeviceBusy while factory calibration holds the gate and with
// FactoryCalibrationActive while calibration is active on a healthy link; on
// a terminal link calibration is marked inactive and the operation runs.
template <class Operation>
auto run_guarded_link_operation(const GloveConnectionHandle& record, Operation&& operation)
    -> std::expected<std::invoke_result_t<Operation>, GloveControlError> {
  std::optional<DirectBrokerHandle> handle = detail::live_handle(record);
  if (!handle) return std::forward<Operation>(operation)();
  std::shared_lock gate(handle->shared()->control_gate, std::try_to_lock);
  if (!gate.owns_lock()) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  {
    auto active = record.serial_control()->factory_calibration_active.lock_ignoring_poison();
    if (handle->is_terminal()) {
      *active = false;
    } else if (*active) {
      return std::unexpected(GloveControlError(GloveControlError::FactoryCalibrationActive{}));
    }
  }
  return std::forward<Operation>(operation)();
}

// Runs the stream start on a link that must be live and not terminal (the
// connection recovery restarts the streams with it): the live handle's
// error, DeviceBusy when the gate cannot be taken, the recorded terminal
// error, else the start's own result while the gate is held.
template <class Start>
auto start_streams_on_live_link(const GloveConnectionHandle& record, std::string_view source, Start&& start)
    -> std::expected<std::invoke_result_t<Start, const DirectBrokerHandle&>, GloveControlError> {
  auto handle = acquire_live_broker_handle(record, source);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::shared_lock gate(handle->shared()->control_gate, std::try_to_lock);
  if (!gate.owns_lock()) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  if (auto recorded = handle->terminal_error()) return std::unexpected(std::move(*recorded));
  return std::forward<Start>(start)(std::as_const(*handle));
}

}  // namespace movra
