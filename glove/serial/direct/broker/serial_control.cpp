/*
 * Guards access to one glove through its connection record. Setting the calibration flag and
 * acquiring the broker need the record's own source, and reaching the broker also needs the weakly
 * held connection state to exist and hold a handle. What comes out is a copy, so the link can
 * still end while a caller uses it.
 */
#include "glove/serial/direct/broker/serial_control.hpp"

namespace movra {

std::expected<void, GloveControlError> SerialControlState::set_factory_calibration_active(
    const GloveConnectionHandle& record, std::string_view source, bool value) {
  if (source != record.source()) {
    return std::unexpected(GloveControlError(GloveControlError::UnsupportedConnection{}));
  }
  *record.serial_control()->factory_calibration_active.lock_ignoring_poison() = value;
  return {};
}

void SerialControlState::reset(const GloveConnectionHandle& record, std::string_view source) {
  if (source != record.source()) return;
  *record.serial_control()->factory_calibration_active.lock_ignoring_poison() = false;
}

namespace detail {

std::optional<DirectBrokerHandle> live_handle(const GloveConnectionHandle& record) {
  std::shared_ptr<DirectConnectionState> state = record.connection_state();
  if (!state) return std::nullopt;
  // The lock lasts only for this statement: the handle is copied under it, and it is free again
  // before a caller takes the control gate.
  return *state->lock_ignoring_poison();
}

}  // namespace detail

std::optional<DirectHapticsLink> GloveConnectionHandle::upgrade() const {
  std::optional<DirectBrokerHandle> handle = detail::live_handle(*this);
  if (!handle) return std::nullopt;
  // Read before the handle is moved into the link, since the moved-from handle must not be asked
  // afterwards.
  const std::uint64_t epoch = handle->haptics_epoch();
  return DirectHapticsLink{std::move(*handle), epoch};
}

bool GloveConnectionHandle::is_live() const { return detail::live_handle(*this).has_value(); }

std::expected<DirectBrokerHandle, GloveControlError> acquire_live_broker_handle(
    const GloveConnectionHandle& record, std::string_view source) {
  if (source != record.source()) {
    return std::unexpected(GloveControlError(GloveControlError::UnsupportedConnection{}));
  }
  std::optional<DirectBrokerHandle> handle = detail::live_handle(record);
  if (!handle) return std::unexpected(GloveControlError(GloveControlError::NotConnected{}));
  return std::move(*handle);
}

}  // namespace movra
