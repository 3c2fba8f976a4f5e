#pragma once
// The glove's public topics: the rules their handlers share, their read
// handlers (each builds the SDK topic key the glove runtime publishes on)
// and their write and clear handlers, and the registrations the library's
// table is built from.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"
#include "core/ids/ids.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi/state/public_topics.hpp"

namespace movra::ffi {

// The owner of every glove topic.
inline constexpr std::string_view kGloveTopicOwner = "glove";

// The source rule: an identifier segment ("invalid identifier segment:
// {source}") that reads as a glove source id (the glove source parser's
// text). Whether such a glove is configured is not looked at.
[[nodiscard]] std::expected<SourceId, FfiError> parse_glove_topic_source(std::string_view source);

// The target rule: a canonical target id, or the target parser's text.
[[nodiscard]] std::expected<TargetId, FfiError> parse_topic_target(std::string_view target);

// The target rule, except that exactly "skeleton" names the built-in
// skeleton target of the source (hand.skeleton.{side}); a source without a
// side gives "built-in skeleton requires a finalized physical hand side".
[[nodiscard]] std::expected<TargetId, FfiError> resolve_skeleton_target(std::string_view source,
                                                                        std::string_view target);

// The keys of the two progress topics: "glove/{source}/capture/progress"
// and "route/{source}/to/{target}/calibration/state".
[[nodiscard]] Topic capture_progress_topic(const SourceId& source);
[[nodiscard]] Topic calibration_progress_topic(const SourceId& source, const TargetId& target);

// The public form of a calibration job's progress: {"session_id", "source",
// "job": {"target", "state", "failure"}}, without the package id and
// version of the internal form.
[[nodiscard]] std::expected<std::string, FfiError> serialize_public_calibration_progress(
    const algorithms::CalibrationProgress& progress);

// The eleven glove topics in their registration order.
[[nodiscard]] std::vector<PublicTopicRegistration> glove_public_topic_registrations();

}  // namespace movra::ffi
