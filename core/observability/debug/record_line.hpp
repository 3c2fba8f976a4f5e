#pragma once
// Debug record lines: every record that reaches the disk is one compact JSON
// object on one line of "{module}.jsonl", keys in byte order, floats always
// with a fraction or an exponent, followed by a line feed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/debug_trace_gap_range.hpp"
#include "core/json/value.hpp"

namespace movra {

// The keys of a record line, in written (byte) order.
namespace debug_record_keys {
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kFields = "fields";
inline constexpr std::string_view kModule = "module";
inline constexpr std::string_view kSchemaVersion = "schema_version";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kSessionId = "session_id";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kTimestamp = "timestamp";
}  // namespace debug_record_keys

inline constexpr std::uint64_t kDebugRecordSchemaVersion = 1;

// The process-wide origin of record timestamps, in platform::monotonic_seconds,
// fixed by the first call in the process and shared by every recorder.
[[nodiscard]] double debug_clock_origin();

// Seconds since debug_clock_origin (fixing it first if needed); never negative.
[[nodiscard]] double debug_timestamp();

// The record line as a JSON object: "fields" is `payload` when it is an
// object, else {"value": payload}; "source" and "target" only when given
// (an empty text included); "timestamp" read now. Cannot fail.
[[nodiscard]] json::Value build_debug_record(std::string_view session_id, std::uint64_t sequence,
                                             std::string_view module, std::string_view event,
                                             std::optional<std::string_view> source,
                                             std::optional<std::string_view> target, json::Value payload);

// The writer's own record of sequence numbers that never reached the
// channel: module "diagnostics", event "debug_gap", fields {"dropped_count",
// "range": the ranges as {"end_sequence", "start_sequence"}}.
[[nodiscard]] json::Value build_debug_gap_record(std::string_view session_id, std::uint64_t sequence,
                                                 std::uint64_t dropped_count,
                                                 std::span<const DebugTraceGapRange> ranges);

// The line's bytes: compact JSON and one line feed.
[[nodiscard]] std::string debug_record_text(const json::Value& line);

// Appends to `out` exactly the bytes debug_record_text gives for the line
// build_debug_record would make with this clock reading, without building
// that object: the writer formats every record this way, so a record costs
// no allocation once `out` has grown. Cannot fail.
void append_debug_record_text(std::string& out, std::string_view session_id, std::uint64_t sequence,
                              std::string_view module, std::string_view event,
                              std::optional<std::string_view> source, std::optional<std::string_view> target,
                              const json::Value& payload, double timestamp);

}  // namespace movra
