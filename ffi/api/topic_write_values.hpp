#pragma once
// The JSON values an application writes to the public topics "glove.input"
// and "glove.capture.action", and their strict reader. Strict because the
// value comes from outside: a misspelt or repeated key, an array of the wrong
// length or text after the document is refused with a description of the
// fault and its position, and nothing is applied.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/capture/progress/progress.hpp"
#include "core/json/record.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// The pose of one finger.
struct ExternalGloveNodePoseWire {
  std::array<double, 3> position{};         // x, y, z
  std::array<double, 4> quaternion_xyzw{};  // x, y, z, w

  // {"position": [3 numbers], "quaternion_xyzw": [4 numbers]}, or the array
  // [position, quaternion_xyzw].
  static json::Read<ExternalGloveNodePoseWire> from_value(const json::Node& node);

  bool operator==(const ExternalGloveNodePoseWire&) const = default;
};

// One frame of a host-fed ("external") glove: "glove.input".
struct ExternalGloveFrameWire {
  ExternalGloveNodePoseWire thumb;
  ExternalGloveNodePoseWire index;
  ExternalGloveNodePoseWire middle;
  ExternalGloveNodePoseWire ring;
  ExternalGloveNodePoseWire pinky;
  // Absent (or null): the SDK's monotonic clock at intake.
  std::optional<double> timestamp_sec;

  // The five fingers required, "timestamp_sec" optional; or an array of
  // the five poses and, optionally, the time.
  static json::Read<ExternalGloveFrameWire> from_value(const json::Node& node);

  bool operator==(const ExternalGloveFrameWire&) const = default;
};

// The capture control vocabulary is the capture workflow's own, read by its
// one reader.
using algorithms::CaptureActionKind;

// The answer to a prompt of a source's capture session:
// "glove.capture.action".
struct CaptureAction {
  CaptureActionKind action = CaptureActionKind::Confirm;
  std::optional<std::string> request_id;  // confirm, skip, cancel
  std::optional<std::string> stage_id;    // retry

  // "action" required (a name, or an object whose one key is the name and
  // whose value is null); the two ids optional, string or null. The array
  // form needs all three elements.
  static json::Read<CaptureAction> from_value(const json::Node& node);

  bool operator==(const CaptureAction&) const = default;
};

// One whole document (whitespace around it allowed), read strictly. The
// error's message() carries the fault's position.
[[nodiscard]] json::Read<ExternalGloveFrameWire> read_external_glove_frame(std::string_view text);
[[nodiscard]] json::Read<CaptureAction> read_capture_action(std::string_view text);

// The same as the write handlers report them: InvalidArgument "invalid
// external glove frame: {error}" and "invalid capture action: {error}".
[[nodiscard]] std::expected<ExternalGloveFrameWire, FfiError> parse_glove_input_value(std::string_view bytes);
[[nodiscard]] std::expected<CaptureAction, FfiError> parse_capture_action_value(std::string_view bytes);

// The id the action needs (request_id for confirm, skip and cancel, stage_id
// for retry), as written; InvalidArgument "capture action {field} must be
// non-empty" when it is absent, null or only Unicode white space. The other
// field is not looked at.
[[nodiscard]] std::expected<std::string, FfiError> capture_action_argument(const CaptureAction& action);

}  // namespace movra::ffi
