// The glove payload records and their JSON forms.
#include "glove/payload/payload.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/topic/topic.hpp"

namespace movra {
namespace {

using json::assign;
using json::Node;
using json::Read;

// read_glove_side turns a position in this array into a side, so "left" must stay at index 0.
constexpr std::string_view kSideNames[] = {"left", "right"};

// A NaN or infinity becomes null in its own slot, so the array keeps N elements and the other
// components keep their places.
template <std::size_t N>
json::Value float_array(const std::array<double, N>& values) {
  json::Value out = json::Value::array();
  for (const double v : values) out.push_back(json::finite_or_null(v));
  return out;
}

// Exactly N numbers. Elements are read first, then the count is judged: a
// short array by "an array of length N", a long one by "fewer elements in
// array" (its elements past N are not looked at).
template <std::size_t N>
Read<std::array<double, N>> read_fixed(const Node& node) {
  // The same words serve for a value that is no array and for one that is too short; for a
  // position they read "an array of length 3".
  const std::string expected = "an array of length " + std::to_string(N);
  if (!node->is_array()) return std::unexpected(node.invalid_type(expected));
  const json::Array& array = node->get_ref<const json::Array&>();
  std::array<double, N> out{};
  // The smaller of the two sizes keeps the loop inside both arrays. An unreadable element among
  // the first N is reported ahead of a wrong length: a two-element position whose second element
  // is bad fails on that element.
  for (std::size_t i = 0; i < std::min(N, array.size()); ++i) {
    auto value = json::read_f64(node.element(i, array[i]));
    if (!value) return std::unexpected(std::move(value.error()));
    out[i] = *value;
  }
  if (array.size() < N) return std::unexpected(node.invalid_length(array.size(), expected));
  if (array.size() > N) return std::unexpected(node.invalid_length(array.size(), "fewer elements in array"));
  return out;
}

// An object of values read by `read`, keyed by member name as given.
template <class T, class F>
Read<FingerTable<T>> read_keyed(const Node& node, F&& read) {
  if (!node->is_object()) return std::unexpected(node.invalid_type("a map"));
  FingerTable<T> out;
  for (const auto& [key, value] : node->get_ref<const json::Object&>()) {
    // The first member that cannot be read ends the whole read, and the entries gathered so far
    // are dropped.
    auto item = read(node.member(key, value));
    if (!item) return std::unexpected(std::move(item.error()));
    // The table sorts entries by key bytes whatever order they arrive in. Keys are not checked
    // against the five finger names, so other names are kept too. emplace does not overwrite a key
    // already present.
    out.emplace(key, std::move(*item));
  }
  return out;
}

// Reduces a reader's error to its text, which lets the from_json_value functions share the node
// readers that nested records use.
template <class T>
std::expected<T, std::string> plain(Read<T> read) {
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

// Each key must be followed at once by its value, here written by the pose itself. Members come
// out in the table's byte order, so index precedes thumb.
void write_poses(json::TextWriter& out, const FingerPoses& poses) {
  out.begin_object();
  for (const auto& [finger, pose] : poses) {
    out.key(finger);
    pose.write_json(out);
  }
  out.end_object();
}

void write_mask(json::TextWriter& out, const FingerMask& mask) {
  out.begin_object();
  for (const auto& [finger, flag] : mask) out.key(finger).boolean(flag);
  out.end_object();
}

// Keeps the order of the vector, so finger names stay in finger order, unlike the keys of the pose
// and mask objects.
void write_texts(json::TextWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

// Starting from an explicit object makes an empty table come out as {} and not as null.
json::Value poses_value(const FingerPoses& poses) {
  json::Value out = json::Value::object();
  for (const auto& [finger, pose] : poses) out[finger] = pose.to_json_value();
  return out;
}

json::Value mask_value(const FingerMask& mask) {
  json::Value out = json::Value::object();
  for (const auto& [finger, flag] : mask) out[finger] = flag;
  return out;
}

// As with the objects above, the explicit array makes an empty list come out as [].
json::Value texts_value(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// A field's position here is the number GloveNodePose::read receives, so reordering the entries
// means changing that callback. The flag marks a required member: a pose may omit its quaternion
// but not its position.
constexpr json::FieldRule kPoseFields[] = {{"position", true}, {"quaternion_xyzw", false}};
// Members with other names are skipped, not refused. The element count in the last text is written
// by hand and must follow kPoseFields.
constexpr json::RecordShape kPoseShape{"struct GloveNodePose", kPoseFields, json::UnknownMembers::Skip, true,
                                       "struct GloveNodePose with 2 elements"};

// The order matches both the case numbers in GloveFeaturePayload::read and the member order of
// write_json, so a new field has to be added in all three places. The last four may be absent.
constexpr json::FieldRule kPayloadFields[] = {
    {"glove_id", true},        {"timestamp_sec", true}, {"root_pose", true},     {"fingertip_world", true},
    {"fingertip_local", true}, {"hand_side", true},     {"finger_names", false}, {"raw_valid_mask", false},
    {"held_mask", false},      {"quality_flags", false}};
// The "10 elements" in the text has to be kept in step with kPayloadFields.
constexpr json::RecordShape kPayloadShape{"struct GloveFeaturePayload", kPayloadFields,
                                          json::UnknownMembers::Skip, true,
                                          "struct GloveFeaturePayload with 10 elements"};

}  // namespace

std::string_view to_text(GloveSide side) noexcept { return side == GloveSide::Left ? "left" : "right"; }

Read<GloveSide> read_glove_side(const Node& node) {
  // An object must hold exactly one member, so {} and an object naming both sides are refused
  // before the name is looked at. Strings and other kinds go straight on to read_variant.
  if (node->is_object() && node->size() != 1)
    return std::unexpected(node.invalid_value("map with a single key"));
  auto index = json::read_variant(node, kSideNames, "string or map");
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? GloveSide::Left : GloveSide::Right;
}

std::expected<GloveSide, std::string> glove_side_from_json_value(const json::Value& value) {
  return plain(read_glove_side(Node(value)));
}

// The member order is fixed by these calls and should stay that of the struct declaration, which
// is what the text form promises.
void GloveNodePose::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("position").number_array(position);
  out.key("quaternion_xyzw").number_array(quaternion_xyzw);
  out.end_object();
}

json::Value GloveNodePose::to_json_value() const {
  json::Value out = json::Value::object();
  out["position"] = float_array(position);
  out["quaternion_xyzw"] = float_array(quaternion_xyzw);
  return out;
}

// Reading starts from a default pose, so a missing quaternion_xyzw leaves the identity 0, 0, 0, 1
// in place.
Read<GloveNodePose> GloveNodePose::read(const Node& node) {
  GloveNodePose pose;
  auto read = json::read_record(node, kPoseShape, [&](std::size_t field, const Node& member) -> Read<void> {
    // Field 0 is position; the only other entry in kPoseFields is the quaternion, so it needs no
    // test of its own.
    if (field == 0) return assign(pose.position, read_fixed<3>(member));
    return assign(pose.quaternion_xyzw, read_fixed<4>(member));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return pose;
}

std::expected<GloveNodePose, std::string> GloveNodePose::from_json_value(const json::Value& value) {
  return plain(read(Node(value)));
}

GloveFeaturePayload GloveFeaturePayload::create(std::string glove_id, double timestamp_sec,
                                                GloveNodePose root_pose, FingerPoses fingertip_world,
                                                FingerPoses fingertip_local, GloveSide hand_side) {
  GloveFeaturePayload payload;
  payload.glove_id = std::move(glove_id);
  payload.timestamp_sec = timestamp_sec;
  payload.root_pose = root_pose;
  payload.fingertip_world = std::move(fingertip_world);
  payload.fingertip_local = std::move(fingertip_local);
  payload.hand_side = hand_side;
  // Walks the fixed finger list because the table iterates by key bytes: with index and thumb
  // present the table yields index first, while finger_names gets thumb, index. A key outside the
  // five names keeps its pose but is not listed, and fingertip_world is not consulted.
  for (const std::string_view finger : kGloveFingerNames) {
    // This has to look in the payload's own table, since the parameter of the same name was moved
    // from above.
    if (payload.fingertip_local.contains(finger)) {
      // Reserving at the first match gives one allocation for up to five names, and none when no
      // finger matches.
      if (payload.finger_names.empty()) payload.finger_names.reserve(kGloveFingerNames.size());
      payload.finger_names.emplace_back(finger);
    }
  }
  return payload;
}

// The keys are not compared with finger_names or the pose tables, so keeping them consistent is up
// to the caller.
void GloveFeaturePayload::set_finger_masks(FingerMask raw_valid, FingerMask held,
                                           std::vector<std::string> flags) {
  raw_valid_mask = std::move(raw_valid);
  held_mask = std::move(held);
  quality_flags = std::move(flags);
}

// For five fingers in both pose tables, five names, two masks of five and no flags, the
// reservation is 256 + 200 * 11 + 20 * 15 = 2756 bytes.
void GloveFeaturePayload::write_json(json::TextWriter& out) const {
  // Room for the whole text at once rather than growing through a series of
  // copies: a pose with its key is at most about 200 bytes, a mask entry or a
  // name about 20.
  out.reserve_more(
      256 + 200 * (1 + fingertip_world.size() + fingertip_local.size()) +
      20 * (finger_names.size() + raw_valid_mask.size() + held_mask.size() + quality_flags.size()));
  out.begin_object();
  out.key("glove_id").string(glove_id);
  out.key("timestamp_sec").number(timestamp_sec);
  out.key("root_pose");
  root_pose.write_json(out);
  out.key("fingertip_world");
  write_poses(out, fingertip_world);
  out.key("fingertip_local");
  write_poses(out, fingertip_local);
  out.key("hand_side").string(to_text(hand_side));
  out.key("finger_names");
  write_texts(out, finger_names);
  out.key("raw_valid_mask");
  write_mask(out, raw_valid_mask);
  out.key("held_mask");
  write_mask(out, held_mask);
  out.key("quality_flags");
  write_texts(out, quality_flags);
  out.end_object();
}

json::Value GloveFeaturePayload::to_json_value() const {
  json::Value out = json::Value::object();
  out["glove_id"] = glove_id;
  // The value form needs the non-finite case handled here, so a NaN timestamp is stored as null.
  out["timestamp_sec"] = json::finite_or_null(timestamp_sec);
  out["root_pose"] = root_pose.to_json_value();
  out["fingertip_world"] = poses_value(fingertip_world);
  out["fingertip_local"] = poses_value(fingertip_local);
  out["hand_side"] = std::string(to_text(hand_side));
  out["finger_names"] = texts_value(finger_names);
  out["raw_valid_mask"] = mask_value(raw_valid_mask);
  out["held_mask"] = mask_value(held_mask);
  out["quality_flags"] = texts_value(quality_flags);
  return out;
}

// The payload starts from its defaults, so an absent finger_names, mask or quality_flags stays
// empty. finger_names is taken as given and not rebuilt from fingertip_local as create() does.
Read<GloveFeaturePayload> GloveFeaturePayload::read(const Node& node) {
  GloveFeaturePayload p;
  auto read =
      json::read_record(node, kPayloadShape, [&](std::size_t field, const Node& member) -> Read<void> {
        // The case numbers are positions in kPayloadFields, and default stands for the last one,
        // 9. Nothing ties the two together at compile time.
        switch (field) {
          case 0:
            return assign(p.glove_id, json::read_string(member));
          case 1:
            return assign(p.timestamp_sec, json::read_f64(member));
          case 2:
            return assign(p.root_pose, GloveNodePose::read(member));
          case 3:
            return assign(p.fingertip_world, read_keyed<GloveNodePose>(member, GloveNodePose::read));
          case 4:
            return assign(p.fingertip_local, read_keyed<GloveNodePose>(member, GloveNodePose::read));
          case 5:
            return assign(p.hand_side, read_glove_side(member));
          case 6:
            return assign(p.finger_names, json::read_list(member, json::read_string));
          case 7:
            return assign(p.raw_valid_mask, read_keyed<bool>(member, json::read_bool));
          case 8:
            return assign(p.held_mask, read_keyed<bool>(member, json::read_bool));
          default:
            return assign(p.quality_flags, json::read_list(member, json::read_string));
        }
      });
  // A failed read returns only the error; the partly filled payload is discarded.
  if (!read) return std::unexpected(std::move(read.error()));
  return p;
}

std::expected<GloveFeaturePayload, std::string> GloveFeaturePayload::from_json_value(
    const json::Value& value) {
  return plain(read(Node(value)));
}

void GloveImuPayload::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("valid").boolean(valid);
  // Both arrays have the same type, so one loop writes them, gyroscope first as declared. The
  // pairs hold pointers and thus copy no samples.
  for (const auto& [key, axes] :
       {std::pair{"gyroscope_raw", &gyroscope_raw}, std::pair{"accelerometer_raw", &accelerometer_raw}}) {
    out.key(key).begin_array();
    // Widening the sample picks the integer form of number(), which is also used for doubles such
    // as the timestamp.
    for (const std::int16_t v : *axes) out.number(static_cast<std::int64_t>(v));
    out.end_array();
  }
  out.end_object();
}

json::Value GloveImuPayload::to_json_value() const {
  json::Value out = json::Value::object();
  out["valid"] = valid;
  // The member is made an array before the loop, so that each push_back appends to it.
  out["gyroscope_raw"] = json::Value::array();
  for (const std::int16_t v : gyroscope_raw) out["gyroscope_raw"].push_back(static_cast<std::int64_t>(v));
  out["accelerometer_raw"] = json::Value::array();
  for (const std::int16_t v : accelerometer_raw)
    out["accelerometer_raw"].push_back(static_cast<std::int64_t>(v));
  return out;
}

// For source glove.a.left the key is "device/glove.a.left/haptics/state".
std::string haptics_state_topic_key(const SourceId& source) {
  return device_state_topic_key(source, "haptics");
}

}  // namespace movra
