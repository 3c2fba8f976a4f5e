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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// A map from finger name to a value, held as one array sorted by key bytes
// (the five fingers iterate index, middle, pinky, ring, thumb), with the
// map operations the records use. A frame builds four of these: as tree
// maps they cost twenty allocations a frame, as arrays four.
template <class T>
class FingerTable {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string, T>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FingerTable() = default;
  FingerTable(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
  }

  [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
  [[nodiscard]] iterator end() noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return entries_.end(); }
  [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  [[nodiscard]] iterator find(std::string_view key) {
    const auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  [[nodiscard]] const_iterator find(std::string_view key) const {
    const auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
  [[nodiscard]] size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // As std::map::at: std::out_of_range for a missing key.
  [[nodiscard]] T& at(std::string_view key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FingerTable::at");
    return it->second;
  }
  [[nodiscard]] const T& at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FingerTable::at");
    return it->second;
  }
  T& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Adds `key` with a value made of `args` unless it is there already.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    // Room for the five fingers at the first entry, before any iterator
    // into the array is taken.
    if (entries_.capacity() == 0) entries_.reserve(kGloveFingerNames.size());
    auto it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  std::pair<iterator, bool> emplace(std::string_view key, T value) {
    return try_emplace(key, std::move(value));
  }
  std::pair<iterator, bool> insert_or_assign(std::string_view key, T value) {
    auto [it, inserted] = try_emplace(key);
    it->second = std::move(value);
    return {it, inserted};
  }
  size_type erase(std::string_view key) {
    const auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }

  bool operator==(const FingerTable&) const = default;

 private:
  [[nodiscard]] iterator lower_bound(std::string_view key) {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& entry, std::string_view k) { return entry.first < k; });
  }
  [[nodiscard]] const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& entry, std::string_view k) { return entry.first < k; });
  }

  std::vector<value_type> entries_;
};

using FingerPoses = FingerTable<GloveNodePose>;
using FingerMask = FingerTable<bool>;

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
