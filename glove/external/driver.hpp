#pragma once
// The external glove: a glove whose frames the host application writes one
// at a time instead of a serial link. Its driver takes part in the device
// lifecycle like any other (connect, start, status), and its input judges
// each host frame against that lifecycle, turns it into a feature payload
// and publishes it on the glove's telemetry topic.
//
// Threads: the driver and the input share one state behind one lock (the
// external glove input lock), taken for every driver operation but the
// ownership check of start and for the whole intake of a frame, its
// publication included. The input holds the state weakly: once the driver
// is gone it reports itself unavailable rather than keeping it alive.

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "glove/external/input_error.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/payload/payload.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view kExternalGloveLockPoisoned = "external glove input lock poisoned";

// The finger indices of a frame, in finger order (thumb 0 ... pinky 4); the
// names are kGloveFingerNames.
using ExternalFinger = std::size_t;

// One host frame as the intake receives it.
struct ExternalGloveFrame {
  // Seconds on the runtime's monotonic clock; absent: the caller's time.
  std::optional<double> timestamp_sec;
  std::map<ExternalFinger, GloveNodePose> fingers;
  // How many fingers the frame was built with (5 from the wire form).
  std::size_t finger_count = 0;
};

// What one external glove's driver and input share.
struct ExternalInputState {
  std::optional<double> last_accepted_timestamp;
  GloveFrameProcessor processor;
  SourceId source;
  double created_at = 0.0;  // platform monotonic seconds
  GloveSide side = GloveSide::Left;
  bool connected = false;
  bool started = false;
};

using SharedExternalInputState = std::shared_ptr<platform::Mutex<ExternalInputState>>;

// A fresh state for `source` (created now, detached, neither connected nor
// started).
[[nodiscard]] SharedExternalInputState make_external_input_state(SourceId source, GloveSide side);

// Judges one frame against the state, whose lock the caller holds, and
// publishes it. The first failing check ends the call with nothing changed:
// not connected, not started, not exactly the five fingers, then per finger
// in finger order a non-finite position, a non-finite or all-zero
// quaternion; then a non-finite or not strictly increasing time (the frame's
// own, else `caller_time`). Quaternions are divided by their largest
// magnitude and then by their length, so even huge components normalize
// without overflow.
[[nodiscard]] std::expected<GloveFeatureTelemetry, ExternalInputError> accept_external_frame(
    ExternalInputState& state, const ExternalGloveFrame& frame, double caller_time);

// The device's "external_frame_input_capability".
class ExternalGloveInput {
 public:
  explicit ExternalGloveInput(const SharedExternalInputState& state) : state_(state) {}

  // submit_frame under another name: what the interface layer calls.
  [[nodiscard]] std::expected<GloveFeatureTelemetry, ExternalInputError> submit(
      const ExternalGloveFrame& frame, double caller_time) const {
    return submit_frame(frame, caller_time);
  }
  // Unavailable once the state is gone; else takes the lock and runs
  // accept_external_frame.
  [[nodiscard]] std::expected<GloveFeatureTelemetry, ExternalInputError> submit_frame(
      const ExternalGloveFrame& frame, double caller_time) const;
  [[nodiscard]] bool is_alive() const noexcept { return !state_.expired(); }

 private:
  std::weak_ptr<platform::Mutex<ExternalInputState>> state_;
};

// The capability registry's value for an external glove.
class ExternalFrameInputCapability {
 public:
  explicit ExternalFrameInputCapability(ExternalGloveInput input) : input_(std::move(input)) {}
  [[nodiscard]] const ExternalGloveInput& input() const noexcept { return input_; }

 private:
  ExternalGloveInput input_;
};

// The physical driver of one external glove: one source, the entry's.
class ExternalGloveDriver final : public PhysicalDriver {
 public:
  ExternalGloveDriver(DeviceSpec device, SharedExternalInputState state)
      : device_(std::move(device)), state_(std::move(state)) {}

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override;
  // "external glove driver is already connected" when connected.
  std::expected<void, DeviceRuntimeError> connect() override;
  // "external glove physical driver does not own {source}" for another
  // source; "external glove driver is not connected" before connect.
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override;
  // Always succeeds; clears both flags.
  std::expected<void, DeviceRuntimeError> disconnect() override;
  // Published by nothing: connected, stale while not started, the seconds
  // since the driver was built.
  DeviceStatus device_status(const SourceId& source) override;
  // Stop, clear, enable_stream and the rest keep their defaults: an external
  // glove has no streams, outputs or recovery.

  [[nodiscard]] const DeviceSpec& device() const noexcept { return device_; }
  [[nodiscard]] const SharedExternalInputState& state() const noexcept { return state_; }

 private:
  DeviceSpec device_;
  SharedExternalInputState state_;
};

// The status of the state as the driver reports and publishes it.
[[nodiscard]] DeviceStatus external_glove_status(const ExternalInputState& state);

}  // namespace movra
