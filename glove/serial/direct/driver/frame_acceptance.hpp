#pragma once
// One frame of a directly attached glove turned into topic publications and
// diagnostics: decoded with the glove's decoder, published raw, then
// accepted (pose and IMU telemetry) or rejected (a diagnostic with evidence).
// Consecutive rejections are counted so that a glove whose frames stop
// decoding is reported unavailable once. Also the report made when the
// receive loop ends, and the two debug records of rejected and low-quality
// frames with their JSON projection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "glove/common/bytes.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/serial/direct/control/control_error.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view kDirectFrameProcessorLockPoisoned = "glove frame processor lock poisoned";
inline constexpr std::string_view kGloveSideUnresolved = "glove physical side is unresolved";
inline constexpr std::uint64_t kDirectRejectionThreshold = 30;
// The evidence kept of a rejected frame.
inline constexpr std::size_t kFrameEvidenceLimit = 128;

struct FrameRejectedRecord {
  std::optional<json::Object> decode_fields;  // absent for a snapshot conversion error
  std::string reason;
  Bytes evidence;  // the frame's first bytes
  std::uint64_t byte_count = 0;
  std::optional<std::string> error;  // the snapshot conversion error
};

struct FrameQualityRecord {
  double timestamp = 0.0;
  FingerMask raw_valid_mask;
  FingerMask held_mask;
};

// The JSON projection of either record, the same for summary and detail.
[[nodiscard]] json::Value frame_record_detail(const FrameRejectedRecord& record);
[[nodiscard]] json::Value frame_record_detail(const FrameQualityRecord& record);

// Two lower-case hexadecimal digits per byte, no separators.
[[nodiscard]] std::string encode_evidence_hex(ByteView bytes);

// The glove's output side with the direct link's frame state, behind the
// "glove frame processor" lock; shared by the driver, its receive thread and
// a recovery's replacement driver, so the rejection state and the topic
// numbering survive reconnections.
struct DirectFrameProcessor {
  explicit DirectFrameProcessor(SourceId source, std::optional<GloveDecoder> glove_decoder)
      : processor(GloveFrameProcessor::create(std::move(source))), decoder(std::move(glove_decoder)) {}

  GloveFrameProcessor processor;
  std::optional<GloveDecoder> decoder;  // none while the glove's side is unresolved
  std::optional<DebugObserver<FrameRejectedRecord>> frame_rejected_observer;
  std::optional<DebugObserver<FrameQualityRecord>> frame_quality_observer;
  std::optional<std::string> last_rejection_reason;
  std::optional<std::string> last_error_text;
  std::uint64_t consecutive_rejections = 0;
  std::uint64_t rejection_threshold = kDirectRejectionThreshold;
  bool unavailable_reported = false;
};

using SharedDirectFrameProcessor = std::shared_ptr<platform::Mutex<DirectFrameProcessor>>;

// What decoding and acceptance made of one frame. A Failed outcome is not
// reported anywhere.
struct FrameOutcome {
  // The frame went out on the pose topic; its payload went with it.
  struct Accepted {};
  struct Rejected {};
  std::variant<Accepted, Rejected, DeviceRuntimeError> value;

  [[nodiscard]] bool accepted() const noexcept { return value.index() == 0; }
  [[nodiscard]] bool rejected() const noexcept { return value.index() == 1; }
  [[nodiscard]] const DeviceRuntimeError* failure() const noexcept {
    return std::get_if<DeviceRuntimeError>(&value);
  }
};

// Everything below runs with the processor's lock held by the caller.
[[nodiscard]] FrameOutcome decode_direct_json_frame(DirectFrameProcessor& processor, ByteView line);
[[nodiscard]] FrameOutcome decode_direct_zorp_snapshot(DirectFrameProcessor& processor, ByteView payload,
                                                       ByteView frame);
void record_rejected_frame(DirectFrameProcessor& processor, std::string_view reason);

// The receive loop ended with `failure`: clears `receive_running` first, then
// under the processor's lock publishes "glove serial read failed". The lost
// link's status and error text are not published here: the driver's
// transport-failure poll owns them, as it alone knows the link is down, and
// two writers racing left a connected status or an error without its
// prefix as the last word.
void report_receive_loop_exit(platform::Mutex<DirectFrameProcessor>& processor,
                              std::atomic<bool>& receive_running, const GloveControlError& failure);

}  // namespace movra
