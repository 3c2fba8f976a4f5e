#pragma once
// The records in which a glove's decoded hand state travels: the hand side,
// the pose of one hand node, the feature payload of one glove frame and one
// IMU sample, with their JSON forms.
//
// Two JSON forms exist. The text form (write_json) lists members in declared
// order and is what an application reads on the glove.pose and glove.imu
// topics. The value form (to_json_value) is an in-memory value, members in
// key order, handed to the algorithms and read back with from_json_value.
// Read errors are one text in the record reader's standard forms, with no
// position and no path.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"

namespace movra {

// The fingers in finger order; also the only finger names.
inline constexpr std::array<std::string_view, 5> kGloveFingerNames{"thumb", "index", "middle", "ring",
                                                                   "pinky"};

enum class GloveSide : std::uint8_t { Left, Right };

// "left" or "right".
[[nodiscard]] std::string_view to_text(GloveSide side) noexcept;

// A string "left"/"right", or an object whose one member is that name with
// a null value.
[[nodiscard]] json::Read<GloveSide> read_glove_side(const json::Node& node);
[[nodiscard]] std::expected<GloveSide, std::string> glove_side_from_json_value(const json::Value& value);

struct GloveNodePose {
  std::array<double, 3> position{0.0, 0.0, 0.0};              // metres
  std::array<double, 4> quaternion_xyzw{0.0, 0.0, 0.0, 1.0};  // x, y, z, w

  // {"position": [x, y, z], "quaternion_xyzw": [x, y, z, w]}
  void write_json(json::TextWriter& out) const;
  [[nodiscard]] json::Value to_json_value() const;
  // Object or array form; an absent quaternion is the identity.
  [[nodiscard]] static json::Read<GloveNodePose> read(const json::Node& node);
  [[nodiscard]] static std::expected<GloveNodePose, std::string> from_json_value(const json::Value& value);

  bool operator==(const GloveNodePose&) const = default;
};

// Ordered by key bytes: the five fingers iterate index, middle, pinky, ring,
// thumb.
using FingerPoses = std::map<std::string, GloveNodePose>;
using FingerMask = std::map<std::string, bool>;

struct GloveFeaturePayload {
  std::string glove_id;
  double timestamp_sec = 0.0;
  GloveNodePose root_pose;
  FingerPoses fingertip_world;
  FingerPoses fingertip_local;
  GloveSide hand_side = GloveSide::Left;
  std::vector<std::string> finger_names;  // finger order
  FingerMask raw_valid_mask;              // the glove reported the finger valid
  FingerMask held_mask;                   // the pose was held over from the previous frame
  std::vector<std::string> quality_flags;

  static constexpr std::string_view type_name() { return topic_value_names::kGloveFeaturePayload; }

  // `finger_names` lists, in finger order, each finger that is a key of
  // `fingertip_local`; masks and flags start empty.
  [[nodiscard]] static GloveFeaturePayload create(std::string glove_id, double timestamp_sec,
                                                  GloveNodePose root_pose, FingerPoses fingertip_world,
                                                  FingerPoses fingertip_local, GloveSide hand_side);

  // Replaces both masks and the quality flags as a whole.
  void set_finger_masks(FingerMask raw_valid, FingerMask held, std::vector<std::string> flags);

  // Every member, in declared order; a non-finite float is null.
  void write_json(json::TextWriter& out) const;
  [[nodiscard]] json::Value to_json_value() const;
  [[nodiscard]] static json::Read<GloveFeaturePayload> read(const json::Node& node);
  [[nodiscard]] static std::expected<GloveFeaturePayload, std::string> from_json_value(
      const json::Value& value);

  bool operator==(const GloveFeaturePayload&) const = default;
};

struct GloveImuPayload {
  bool valid = false;
  std::array<std::int16_t, 3> gyroscope_raw{0, 0, 0};      // per axis, as the glove reports them
  std::array<std::int16_t, 3> accelerometer_raw{0, 0, 0};  // per axis, unscaled

  static constexpr std::string_view type_name() { return topic_value_names::kGloveImuPayload; }

  // {"valid", "gyroscope_raw", "accelerometer_raw"}; only ever written.
  void write_json(json::TextWriter& out) const;
  [[nodiscard]] json::Value to_json_value() const;

  bool operator==(const GloveImuPayload&) const = default;
};

// "device/{source}/haptics/state".
[[nodiscard]] std::string haptics_state_topic_key(const SourceId& source);

}  // namespace movra
