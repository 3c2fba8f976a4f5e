/*
 * Turns finger poses written by the host into published glove telemetry, and keeps the connected
 * and started flags that decide whether a frame is taken at all. The driver's lifecycle calls
 * change those flags under the state's lock, and a submitted frame holds the same lock throughout,
 * so it never sees a half-made change. A frame is checked, normalized, packed into a payload and
 * handed to the state's frame processor, which publishes the driver's status too.
 */
#include "glove/external/driver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace movra {
namespace {

// The index must be below kGloveFingerNames.size(); the calling loop keeps it there.
std::string finger_name(ExternalFinger finger) { return std::string(kGloveFingerNames[finger]); }

bool all_finite(const auto& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Divided by the largest magnitude first, so squaring cannot overflow.
std::array<double, 4> normalized(std::array<double, 4> q) {
  // At least one component must be non-zero, or both divisions would be by zero;
  // accept_external_frame refuses such input first. For {1e300, 0, 0, 1e300} the first division
  // gives {1, 0, 0, 1}, the length is sqrt(2), and the result is about {0.707, 0, 0, 0.707}.
  double largest = 0.0;
  for (double v : q) largest = std::max(largest, std::abs(v));
  for (double& v : q) v /= largest;
  double squares = 0.0;
  for (double v : q) squares += v * v;
  const double length = std::sqrt(squares);
  for (double& v : q) v /= length;
  return q;
}

}  // namespace

SharedExternalInputState make_external_input_state(SourceId source, GloveSide side) {
  // Created before the state, because source is moved into the state below.
  GloveFrameProcessor processor = GloveFrameProcessor::create(source);
  return std::make_shared<platform::Mutex<ExternalInputState>>(
      std::in_place, ExternalInputState{.last_accepted_timestamp = std::nullopt,
                                        .processor = std::move(processor),
                                        .source = std::move(source),
                                        .created_at = platform::monotonic_seconds(),
                                        .side = side,
                                        .connected = false,
                                        .started = false});
}

DeviceStatus external_glove_status(const ExternalInputState& state) {
  DeviceStatus status;
  status.device_type = "glove";
  status.connected = state.connected;
  status.stale = !state.started;
  // An age, not a clock reading: created at 100.0 and read at 103.5 gives 3.5. The clamp keeps it
  // from going negative.
  status.timestamp = std::max(0.0, platform::monotonic_seconds() - state.created_at);
  return status;
}

std::expected<GloveFeatureTelemetry, ExternalInputError> accept_external_frame(
    ExternalInputState& state, const ExternalGloveFrame& frame, double caller_time) {
  if (!state.connected)
    return std::unexpected(ExternalInputError::not_ready("external glove source is not connected"));
  if (!state.started)
    return std::unexpected(ExternalInputError::not_ready("external glove source is not started"));
  // Both counts must be five, yet that does not prove the right keys: indices 0 to 3 plus 7 pass
  // here and fail at the lookup of finger 4.
  if (frame.finger_count != kGloveFingerNames.size() || frame.fingers.size() != kGloveFingerNames.size()) {
    return std::unexpected(ExternalInputError::invalid_frame(
        "external glove frame must contain exactly thumb, index, middle, ring, and pinky"));
  }
  FingerPoses poses;
  for (ExternalFinger finger = 0; finger < kGloveFingerNames.size(); ++finger) {
    const std::string name = finger_name(finger);
    const auto found = frame.fingers.find(finger);
    if (found == frame.fingers.end()) {
      return std::unexpected(ExternalInputError::invalid_frame("external glove frame is missing " + name));
    }
    const GloveNodePose& pose = found->second;
    if (!all_finite(pose.position)) {
      return std::unexpected(ExternalInputError::invalid_frame("external glove " + name +
                                                               " position must contain finite values"));
    }
    if (!all_finite(pose.quaternion_xyzw)) {
      return std::unexpected(ExternalInputError::invalid_frame(
          "external glove " + name + " quaternion_xyzw must contain finite values"));
    }
    // Only an exact zero is refused. {0, 0, 0, 1e-200} passes and normalizes to {0, 0, 0, 1}.
    if (std::all_of(pose.quaternion_xyzw.begin(), pose.quaternion_xyzw.end(),
                    [](double v) { return v == 0.0; })) {
      return std::unexpected(
          ExternalInputError::invalid_frame("external glove " + name + " quaternion_xyzw must be non-zero"));
    }
    poses.emplace(
        name, GloveNodePose{.position = pose.position, .quaternion_xyzw = normalized(pose.quaternion_xyzw)});
  }
  // The frame's own time wins even when the caller's is later. Both kinds are held to the same
  // last accepted time, so a host that mixes them must still keep the sequence rising.
  const double time = frame.timestamp_sec.value_or(caller_time);
  // Must precede the ordering check: comparisons with NaN are false, so NaN would slip past it.
  if (!std::isfinite(time)) {
    return std::unexpected(ExternalInputError::invalid_frame("external glove timestamp_sec must be finite"));
  }
  if (state.last_accepted_timestamp && time <= *state.last_accepted_timestamp) {
    return std::unexpected(
        ExternalInputError::invalid_frame("external glove timestamp_sec must increase monotonically"));
  }
  // The root stays a default pose, and the same poses fill both the local and the world
  // fingertips.
  GloveFeaturePayload payload =
      GloveFeaturePayload::create(state.source.text(), time, GloveNodePose{}, poses, poses, state.side);
  // Every finger has passed its checks by now, so all five are marked valid; the other two masks
  // stay empty.
  FingerMask valid;
  for (std::string_view name : kGloveFingerNames) valid.emplace(std::string(name), true);
  payload.set_finger_masks(std::move(valid), {}, {});
  auto published = state.processor.publish_feature_payload(std::move(payload));
  if (!published) {
    // Read before the error is moved into the shared cause.
    std::string text = published.error().message();
    return std::unexpected(
        ExternalInputError::other(std::move(text), share_error(std::move(published).error())));
  }
  // Recorded only after publication succeeded, so a failed publication does not use up the
  // timestamp.
  state.last_accepted_timestamp = time;
  return std::move(*published);
}

std::expected<GloveFeatureTelemetry, ExternalInputError> ExternalGloveInput::submit_frame(
    const ExternalGloveFrame& frame, double caller_time) const {
  // The shared pointer keeps the mutex and state alive until the call ends, even if the driver is
  // destroyed meanwhile; the guard, declared later, is released first.
  const SharedExternalInputState state = state_.lock();
  if (!state) return std::unexpected(ExternalInputError::unavailable());
  auto guard = state->lock(kExternalGloveLockPoisoned);
  return accept_external_frame(*guard, frame, caller_time);
}

void ExternalGloveDriver::attach_runtime(const SourceId& /*source*/, const DeviceRuntimeContext& context) {
  auto guard = state_->lock(kExternalGloveLockPoisoned);
  guard->processor.attach_runtime(context);
}

std::expected<void, DeviceRuntimeError> ExternalGloveDriver::connect() {
  auto guard = state_->lock(kExternalGloveLockPoisoned);
  if (guard->connected)
    return std::unexpected(DeviceRuntimeError("external glove driver is already connected"));
  guard->connected = true;
  // A reconnected glove needs a new start. The last accepted time is deliberately not among the
  // fields reset.
  guard->started = false;
  guard->processor.publish_status(external_glove_status(*guard));
  return {};
}

std::expected<void, DeviceRuntimeError> ExternalGloveDriver::start(const SourceId& source) {
  if (source != device_.source) {
    return std::unexpected(
        DeviceRuntimeError("external glove physical driver does not own " + source.text()));
  }
  auto guard = state_->lock(kExternalGloveLockPoisoned);
  if (!guard->connected) return std::unexpected(DeviceRuntimeError("external glove driver is not connected"));
  guard->started = true;
  // Published after the flag is set and under the same lock, so the status matches the state.
  // Starting again simply repeats this.
  guard->processor.publish_status(external_glove_status(*guard));
  return {};
}

std::expected<void, DeviceRuntimeError> ExternalGloveDriver::disconnect() {
  auto guard = state_->lock(kExternalGloveLockPoisoned);
  guard->connected = false;
  guard->started = false;
  guard->processor.publish_status(external_glove_status(*guard));
  return {};
}

DeviceStatus ExternalGloveDriver::device_status(const SourceId& /*source*/) {
  auto guard = state_->lock(kExternalGloveLockPoisoned);
  return external_glove_status(*guard);
}

}  // namespace movra
