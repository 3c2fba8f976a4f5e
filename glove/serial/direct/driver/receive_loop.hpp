#pragma once
// The receive thread of a directly attached glove while its streams run: it
// empties the broker's three receive queues (telemetry, status values,
// traffic codes), hands frames to frame acceptance, publishes status values
// raw and traffic codes as diagnostics, tells the stream start about the
// first accepted pose, and reports once why the broker went away.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "core/json/value.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/broker/channel_ends.hpp"
#include "glove/serial/direct/driver/frame_acceptance.hpp"

namespace movra {

// Success for the first accepted pose line, or the failure that ended the
// link before one came. At most one message is ever sent.
using FirstPoseResult = std::expected<void, GloveControlError>;

struct DirectReceiveContext {
  DirectBrokerHandle handle;  // its terminal state and receive queues
  ChannelSender<FirstPoseResult> first_pose_sender;
  std::shared_ptr<std::atomic<bool>> receive_stop_requested;
  std::shared_ptr<std::atomic<std::uint64_t>> current_telemetry_epoch;
  SharedDirectFrameProcessor frame_processor;
  std::shared_ptr<std::atomic<bool>> receive_running;
  // Present when a connection recovery started the streams.
  std::shared_ptr<std::atomic<bool>> recovery_cancelled;
};

// The thread body; ends on a stop request or after the exit report.
void glove_receive_loop(DirectReceiveContext context);

// One traffic code's diagnostic (a malformed message also counts as a
// rejected frame). The caller holds the processor's lock.
void classify_broker_traffic(DirectFrameProcessor& processor, DirectTrafficCode code);

// A status value published on the raw topic as compact JSON text.
std::expected<void, DeviceRuntimeError> publish_status_value(DirectFrameProcessor& processor,
                                                             const json::Value& value);

}  // namespace movra
