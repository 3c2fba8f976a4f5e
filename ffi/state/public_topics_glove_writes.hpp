#pragma once
// The write and clear handlers of the glove's writable public topics:
// "glove.capture.action" (an action for a source's automatic capture),
// "glove.input" (one frame of an external glove) and "glove.haptics".
// Each admits the call by the runtime's close state and reads the source
// under the runtime lock before anything else.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi/api/topic_write_values.hpp"
#include "ffi/state/public_topics.hpp"
#include "glove/external/driver.hpp"

namespace movra::ffi {

// The intake's form of a written frame: the five fingers, finger count 5.
[[nodiscard]] ExternalGloveFrame external_glove_frame_from_wire(const ExternalGloveFrameWire& wire);

// After admission and source: the source must be connected and started and
// have a capture control service (both under the source scope), then the
// value is read and its action sent; the service's refusal is Rejected.
[[nodiscard]] std::expected<void, FfiError> write_capture_action(const std::shared_ptr<SdkRuntime>& runtime,
                                                                 std::string_view source,
                                                                 std::optional<std::string_view> target,
                                                                 std::string_view value);
// "glove.capture.action does not support clear", before any other check.
[[nodiscard]] std::expected<void, FfiError> clear_capture_action(const std::shared_ptr<SdkRuntime>& runtime,
                                                                 std::string_view source,
                                                                 std::optional<std::string_view> target);

// Reads the value without any lock, then holds the runtime lock from the
// lookup of the source's external input to the end of the frame's intake
// and publication (a fault in the value is reported after the source's
// refusals, as the lookup's order has it), then wakes waiters for the
// next update when a task of the source changed, whatever the outcome.
[[nodiscard]] std::expected<void, FfiError> write_glove_input(const std::shared_ptr<SdkRuntime>& runtime,
                                                              std::string_view source,
                                                              std::optional<std::string_view> target,
                                                              std::string_view value);
// The lookup's refusals first; then "glove.input does not support clear".
[[nodiscard]] std::expected<void, FfiError> clear_glove_input(const std::shared_ptr<SdkRuntime>& runtime,
                                                              std::string_view source,
                                                              std::optional<std::string_view> target);

// Makes "glove.haptics" writable: a write reads the value and applies it
// through the glove's haptics control, a clear asks the control to clear;
// both hold a lease on the source, not the runtime lock, while the glove
// answers. A closed source scope is Unavailable "haptics control for
// {source} is unavailable".
void add_glove_haptics_writer(PublicTopicEntry& entry);

}  // namespace movra::ffi
