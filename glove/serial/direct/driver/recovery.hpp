#pragma once
// What a directly attached glove's recovery shares between the driver and
// the attempt's thread: the driver keeps the state of the running attempt
// (and must be able to drop it), the thread owns its request.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/channel.hpp"
#include "core/config/records.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "platform/thread.hpp"

namespace movra {

// What a cancelled attempt, and a stream start it cancels, fail with.
[[nodiscard]] inline DeviceRuntimeError glove_recovery_cancelled_error() {
  return DeviceRuntimeError(std::string(kGloveRecoveryCancelled));
}

// A cancel flag that is there and raised.
[[nodiscard]] inline bool cancel_raised(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

struct SerialGloveDriver::RecoveryState {
  ChannelReceiver<SerialGloveDriverResult> result;
  platform::Thread thread;
  std::shared_ptr<std::atomic<bool>> thread_failed;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

struct SerialGloveDriver::RecoveryRequest {
  std::shared_ptr<DebugTraceRecorder> debug_trace;
  ChannelSender<SerialGloveDriverResult> result;
  DeviceSpec device_spec;
  std::optional<GloveDeviceInfo> resolved_identity;
  std::shared_ptr<SerialFactoryLock> serial_factory;
  SharedDirectFrameProcessor frame_processor;
  std::shared_ptr<std::atomic<bool>> receive_running;
  std::shared_ptr<std::atomic<bool>> receive_stop_requested;
  std::shared_ptr<std::atomic<std::uint64_t>> current_telemetry_epoch;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<DiagnosticsHub> diagnostics;
  bool telemetry_wanted = false;
  bool imu_wanted = false;
  bool restart_streams = false;
};

}  // namespace movra
