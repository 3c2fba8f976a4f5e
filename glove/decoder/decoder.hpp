#pragma once
// The glove decoder: one per glove. It turns one JSON glove frame into the
// feature payload of the glove's pose telemetry (and reads the optional IMU
// sample), refusing a bad frame with a reason code and diagnostic fields,
// and keeps per-finger history from frame to frame to hold fingers the glove
// marks invalid and to smooth positions and orientations.
//
// The frame: {"t": "p"|"o"|"pose"|"overview", "h": "l"|"r" (trimmed, any
// case), "fsq": [five entries] or "fs": [five entries], "ts"?: seconds,
// "imu"?: [valid, gx, gy, gz, ax, ay, az]}. Positions come in micrometres,
// orientations as quaternions (w first; micro-units above 1.5) or as roll,
// pitch and yaw in milli-degrees.
//
// Threads: every operation takes the decoder by shared reference; the
// failure record and the history sit behind one lock, held across the five
// fingers of a frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "glove/payload/payload.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view kGloveDecoderStateLockPoisoned = "glove decoder state lock poisoned";

// The finger index of an exact finger name (0 thumb ... 4 pinky).
[[nodiscard]] std::optional<std::size_t> parse_finger_name(std::string_view name) noexcept;

// True when `line` (as read, with or without its line feed) is a pose line
// ("t" "p") of the shape the glove sends: valid UTF-8 and JSON, an object
// without a "type" member. False says nothing: the line may still be a pose
// line of another shape. For routing lines without building a document.
[[nodiscard]] bool is_fixed_shape_pose_line(std::string_view line) noexcept;

struct GloveDecoderSettings {
  // Weight of the new value against the previous output; 1 or more turns the
  // smoothing off.
  double position_smoothing_factor = 0.35;
  double orientation_interpolation_factor = 0.25;
  // A finger marked invalid takes the last valid pose of that finger.
  bool hold_invalid_fingers = true;
};

// One parsed finger entry.
struct FingerSample {
  bool valid = true;
  std::array<double, 3> position{0.0, 0.0, 0.0};               // metres
  std::array<double, 4> orientation_wxyz{1.0, 0.0, 0.0, 0.0};  // unit quaternion
};

// What the finger filter makes of one sample.
struct FilteredFinger {
  std::array<double, 3> position{};
  std::array<double, 4> orientation_wxyz{};
  bool held = false;
};

// A refusal: the message goes back to the caller, reason and fields stay in
// the decoder's failure record.
struct GloveDecodeFailure {
  std::string message;
  std::string reason;
  json::Object fields;
};

struct GloveDecodeError {
  std::string message;
};

// The quality flags a frame can carry, as bits: the finger filter runs under
// the decoder state lock and must not allocate or throw there.
enum class QualityFlag : std::uint8_t {
  held_previous_frame = 1U << 0,
  invalid_finger_entry = 1U << 1,
  orientation_filtered = 1U << 2,
  position_filtered = 1U << 3,
};

class QualityFlags {
 public:
  void add(QualityFlag flag) noexcept { bits_ |= static_cast<std::uint8_t>(flag); }
  [[nodiscard]] bool has(QualityFlag flag) const noexcept {
    return (bits_ & static_cast<std::uint8_t>(flag)) != 0;
  }
  [[nodiscard]] bool empty() const noexcept { return bits_ == 0; }
  // The flags' texts in ascending byte order.
  [[nodiscard]] std::vector<std::string> texts() const;

 private:
  std::uint8_t bits_ = 0;
};

// The decoder's history and failure record, behind its lock. The per-finger
// entries are indexed by finger; an empty one has no history yet.
struct GloveDecoderState {
  std::optional<std::string> failure_reason;
  json::Object failure_fields;
  std::array<std::optional<std::array<double, 3>>, 5> last_valid_position;
  std::array<std::optional<std::array<double, 4>>, 5> last_valid_orientation;
  std::array<std::optional<std::array<double, 3>>, 5> filtered_position;
  std::array<std::optional<std::array<double, 4>>, 5> filtered_orientation;

  // Holds, smooths and records finger `finger`; adds the flags it applies.
  // Runs under the state lock, so it neither throws nor allocates: a throw
  // there would poison the lock and stop the glove for good.
  FilteredFinger filter_finger(std::size_t finger, const FingerSample& sample,
                               const GloveDecoderSettings& settings, QualityFlags& flags) noexcept;
};

// What reading "imu" gave; a refusal never fails the frame.
struct GloveImuDecode {
  struct Absent {};
  struct Rejected {
    std::string reason;
    json::Object fields;
  };
  std::variant<Absent, GloveImuPayload, Rejected> value;

  [[nodiscard]] bool absent() const noexcept { return std::holds_alternative<Absent>(value); }
  [[nodiscard]] const GloveImuPayload* sample() const noexcept {
    return std::get_if<GloveImuPayload>(&value);
  }
  [[nodiscard]] const Rejected* rejected() const noexcept { return std::get_if<Rejected>(&value); }
};

// A frame already read into numbers, before the decoder's units, checks
// and filter: what a binary pose message carries. Per finger the valid
// flag, the position in micrometres and the quaternion w first (in
// micro-units when any component exceeds 1.5).
struct RawFingerEntry {
  bool valid = true;
  std::array<double, 3> position_micrometres{};
  std::array<double, 4> quaternion_wxyz{};
};

struct RawGloveFrame {
  GloveSide side = GloveSide::Right;
  std::array<RawFingerEntry, 5> fingers{};
};

struct DecodedGloveFrame {
  GloveFeaturePayload payload;
  GloveImuDecode imu;
};

class GloveDecoder {
 public:
  [[nodiscard]] static GloveDecoder create(std::string glove_id, GloveSide side,
                                           GloveDecoderSettings settings = {});

  [[nodiscard]] const std::string& glove_id() const noexcept { return glove_id_; }
  [[nodiscard]] GloveSide side() const noexcept { return side_; }
  [[nodiscard]] const GloveDecoderSettings& settings() const noexcept { return settings_; }

  // One frame as raw bytes (a line of the direct link, with or without its
  // line feed). Clears the failure record first. A line of the shape the
  // glove sends is read straight into the payload; any other line (and every
  // line refused) goes through the JSON reader, so refusals read the same.
  [[nodiscard]] std::expected<DecodedGloveFrame, GloveDecodeError> decode_frame(std::string_view bytes) const;

  // An already parsed frame. Leaves the failure record alone unless it
  // refuses (callers clear it just before).
  [[nodiscard]] std::expected<GloveFeaturePayload, GloveDecodeError> decode_glove_json_frame(
      const json::Value& frame) const;

  // The same as decode_glove_json_frame of the frame {"t": "p", "h": side,
  // "fsq": [[valid, position, quaternion, 0] per finger]}, with its
  // refusals, without building that document.
  [[nodiscard]] std::expected<GloveFeaturePayload, GloveDecodeError> decode_raw_frame(
      const RawGloveFrame& frame) const;

  void clear_failure() const;
  GloveDecodeError record_failure(GloveDecodeFailure failure) const;
  [[nodiscard]] std::optional<std::string> last_failure_reason() const;
  [[nodiscard]] json::Object last_failure_fields() const;

 private:
  GloveDecoder(std::string glove_id, GloveSide side, GloveDecoderSettings settings);

  // The five parsed fingers (the first `parsed` of them) through the filter
  // under the state lock, then into the payload; nullopt when a finger was
  // refused (the history of the ones before it is still updated).
  [[nodiscard]] std::optional<GloveFeaturePayload> filter_into_payload(
      const std::array<FingerSample, 5>& samples, std::size_t parsed,
      std::optional<double> frame_seconds) const;

  // Records and returns the refusal of finger `finger`'s entry.
  GloveDecodeError refuse_finger_entry(std::size_t finger) const;

  std::string glove_id_;
  GloveSide side_;
  GloveDecoderSettings settings_;
  std::shared_ptr<platform::Mutex<GloveDecoderState>> state_;
};

}  // namespace movra
