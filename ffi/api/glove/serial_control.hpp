#pragma once
// Exclusive use of one directly attached glove's serial control plane from
// the C interface, and the three factory calibration operations built on it.
//
// Order of one operation: the capability is looked for; the runtime is
// prepared (the source connected, the pending update invalidated); control is
// acquired under the runtime lock (the source's checks and its lease taken in
// one hold); the lock is released and the exchange with the glove runs under
// the lease and the calling thread's operation mark, so a domain or instance
// close waits for it rather than tearing the link down beneath it.
//
// The ticket and signature of an authorization reach the link only: no error,
// diagnostic or trace record made here carries them.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ids/ids.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/feature_errors.hpp"
#include "ffi/api/glove/selection.hpp"
#include "glove/common/bytes.hpp"
#include "glove/serial/direct/broker/serial_control.hpp"
#include "glove/serial/direct/protocol.hpp"

namespace movra::ffi {

// A runtime refusal as the glove functions report it.
inline GloveApiError glove_runtime_error(SdkRuntimeError error) {
  return GloveApiError::Runtime{std::move(error)};
}

inline constexpr std::string_view kAuthorizeFactoryCalibration = "authorize factory calibration";
inline constexpr std::string_view kExitFactoryCalibration = "exit factory calibration";

// Acquired control of one source: its scope, the capability's handle,
// whether the source was started, and the runtime lock, still held.
struct SerialControl {
  SourceScope scope;
  GloveConnectionHandle handle;
  bool telemetry_active = false;
  RuntimeGuard guard;
};

// Under the runtime lock: whether the source has exactly one serial-control
// capability. A source the robot system does not know has none.
[[nodiscard]] std::expected<bool, SdkRuntimeError> has_serial_control(SdkRuntime& runtime,
                                                                      const SourceId& source);
// Under the runtime lock: no runner, the source admitted, then the lifecycle
// connect of that source; the pending update is invalidated and the waiters
// woken either way the connect went. The outer error is the runtime's
// refusal, the inner one the connect's failure.
[[nodiscard]] std::expected<std::expected<void, RobotSystemError>, SdkRuntimeError> prepare_serial_control(
    SdkRuntime& runtime, const SourceId& source);
[[nodiscard]] std::expected<SerialControl, GloveApiError> acquire_serial_control(const SourceScope& scope);

// InvalidLifecycleState {operation, "telemetry stopped", "telemetry started"}
// while telemetry runs.
[[nodiscard]] std::expected<void, GloveControlError> require_telemetry_stopped(bool telemetry_active,
                                                                               std::string_view operation);
// The transport and protocol details of a failed authorization replaced by
// fixed texts, the variant kept.
[[nodiscard]] GloveControlError sanitize_authorization_error(GloveControlError error);

[[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> authorize_factory_calibration(
    SerialControl control, ByteView ticket, ByteView signature);
[[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> query_factory_calibration_status(
    SerialControl control);
[[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> exit_factory_calibration(
    SerialControl control);

}  // namespace movra::ffi
