// Strict readers of the values written to "glove.input" and
// "glove.capture.action".

#include "ffi/api/topic_write_values.hpp"

#include <cstddef>
#include <span>
#include <utility>

#include "core/registry/provider_id.hpp"

namespace movra::ffi {
namespace {

using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

// N comes from the field, so position asks for 3 numbers and quaternion_xyzw for 4. The loop
// trusts the reader to return exactly N values. `field` is written after the whole array has been
// read, so a bad element leaves it as it was.
template <std::size_t N>
Read<void> assign_array(std::array<double, N>& field, const Node& node) {
  auto values = json::read_f64_array(node, N);
  if (!values) return std::unexpected(std::move(values.error()));
  for (std::size_t i = 0; i < N; ++i) field[i] = (*values)[i];
  return {};
}

// The place in this table is the index from_value receives: 0 for position, 1 for quaternion_xyzw.
// Reordering the entries without changing that lambda would swap the two readers.
constexpr FieldRule kPoseFields[] = {{"position", true}, {"quaternion_xyzw", true}};
constexpr RecordShape kPoseShape{"struct ExternalGloveNodePoseWire", kPoseFields, UnknownMembers::Refuse,
                                 true, "struct ExternalGloveNodePoseWire with 2 elements"};

// The five fingers stand in the order of the `fingers` array in from_value, with the time last at
// index 5. A new finger has to be added at the same place in both.
constexpr FieldRule kFrameFields[] = {{"thumb", true}, {"index", true}, {"middle", true},
                                      {"ring", true},  {"pinky", true}, {"timestamp_sec", false}};
constexpr RecordShape kFrameShape{"struct ExternalGloveFrameWire", kFrameFields, UnknownMembers::Refuse, true,
                                  "struct ExternalGloveFrameWire with 6 elements"};

// The ids may be left out of the object form only; the array form lists
// all three, nulls included.
constexpr FieldRule kActionFields[] = {{"action", true}, {"request_id", false}, {"stage_id", false}};
// Same names and order as kActionFields, so one switch serves both shapes. With each entry
// required, the array ["confirm", "r1"] is refused and must be written ["confirm", "r1", null].
constexpr FieldRule kActionArrayFields[] = {{"action", true}, {"request_id", true}, {"stage_id", true}};
constexpr RecordShape kActionShape{"struct CaptureAction", kActionFields, UnknownMembers::Refuse, true,
                                   "struct CaptureAction with 3 elements"};
constexpr RecordShape kActionArrayShape{"struct CaptureAction", kActionArrayFields, UnknownMembers::Refuse,
                                        true, "struct CaptureAction with 3 elements"};

// Null gives an empty optional, the same result as leaving the member out; callers cannot tell the
// two apart.
Read<std::optional<std::string>> read_optional_text(const Node& node) {
  return json::read_optional(node, json::read_string);
}

}  // namespace

Read<ExternalGloveNodePoseWire> ExternalGloveNodePoseWire::from_value(const Node& node) {
  ExternalGloveNodePoseWire pose;
  // The shape has two fields, so any index other than 0 is the quaternion.
  auto r = json::read_record(node, kPoseShape, [&](std::size_t i, const Node& v) -> Read<void> {
    return i == 0 ? assign_array(pose.position, v) : assign_array(pose.quaternion_xyzw, v);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return pose;
}

Read<ExternalGloveFrameWire> ExternalGloveFrameWire::from_value(const Node& node) {
  ExternalGloveFrameWire frame;
  // Pointers into the local frame, indexed by field number, replace a five-way switch. They are
  // used while read_record runs and are gone before the frame is returned.
  ExternalGloveNodePoseWire* const fingers[] = {&frame.thumb, &frame.index, &frame.middle, &frame.ring,
                                                &frame.pinky};
  auto r = json::read_record(node, kFrameShape, [&](std::size_t i, const Node& v) -> Read<void> {
    // Indexes 0 to 4 are fingers, so 2 fills middle; index 5 falls through to the time. If the
    // time is missing, timestamp_sec stays empty and no clock is read here.
    if (i < std::size(fingers)) return assign(*fingers[i], ExternalGloveNodePoseWire::from_value(v));
    return assign(frame.timestamp_sec, json::read_optional(v, json::read_f64));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return frame;
}

Read<CaptureAction> CaptureAction::from_value(const Node& node) {
  CaptureAction action;
  // The form of the node picks the rules: an object may omit the ids, an array may not.
  const RecordShape& shape = node->is_array() ? kActionArrayShape : kActionShape;
  auto r = json::read_record(node, shape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(action.action, algorithms::read_capture_action_kind(v));
      case 1:
        return assign(action.request_id, read_optional_text(v));
      // Index 2, stage_id; the shapes have no further field.
      default:
        return assign(action.stage_id, read_optional_text(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return action;
}

// Gives the bare JSON error; parse_glove_input_value adds the prefix that write handlers report.
Read<ExternalGloveFrameWire> read_external_glove_frame(std::string_view text) {
  return json::read_text(text, [](const Node& node) { return ExternalGloveFrameWire::from_value(node); });
}

Read<CaptureAction> read_capture_action(std::string_view text) {
  return json::read_text(text, [](const Node& node) { return CaptureAction::from_value(node); });
}

std::expected<ExternalGloveFrameWire, FfiError> parse_glove_input_value(std::string_view bytes) {
  auto frame = read_external_glove_frame(bytes);
  if (!frame)
    return std::unexpected(
        FfiError::invalid_argument("invalid external glove frame: " + frame.error().message()));
  return std::move(*frame);
}

// Checks the form of the value alone. Whether the id the action needs is present is left to
// capture_action_argument, so a confirm without request_id parses here.
std::expected<CaptureAction, FfiError> parse_capture_action_value(std::string_view bytes) {
  auto action = read_capture_action(bytes);
  if (!action)
    return std::unexpected(FfiError::invalid_argument("invalid capture action: " + action.error().message()));
  return std::move(*action);
}

std::expected<std::string, FfiError> capture_action_argument(const CaptureAction& action) {
  // Retry is the one action that goes by stage; any other kind uses request_id. A retry with
  // request_id "r1" and no stage_id is therefore refused, naming stage_id.
  const bool by_stage = action.action == CaptureActionKind::Retry;
  const std::optional<std::string>& text = by_stage ? action.stage_id : action.request_id;
  // Trimming serves the emptiness test alone. The text goes back untrimmed, so " r1 " keeps its
  // spaces while "  " is refused.
  if (!text || trim_unicode_whitespace(*text).empty()) {
    return std::unexpected(FfiError::invalid_argument(
        std::string("capture action ") + (by_stage ? "stage_id" : "request_id") + " must be non-empty"));
  }
  return *text;
}

}  // namespace movra::ffi
