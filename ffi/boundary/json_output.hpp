#pragma once
// The two ways an export hands back a JSON text: into a buffer the caller
// owns (JsonOutputBuffer, sized by a status-3 round trip) or into a block the
// library allocates and the caller releases (OwnedJson). Each export opens
// its output record before it does any work, so a malformed record is
// reported before any effect of the operation.
//
// The label names the output in messages: "<label> output is null",
// "<label> output data is null", "failed to serialize <label>: <error>".

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi-core/last_error.hpp"
#include "ffi/boundary/records.hpp"

namespace movra::ffi {

// An opened caller buffer.
struct JsonOutputView {
  JsonOutputBuffer* record;
  char* data;
  std::size_t capacity;
};

// Checks, in order: null record, header (minimum 32), capacity below the
// ABI maximum, data present when capacity > 0; then sets length to 0.
std::expected<JsonOutputView, FfiError> open_json_output(JsonOutputBuffer* output, std::string_view label);

// Writes `text` (the serialized value): length is always set; the bytes are
// copied without a terminator when they fit (Ok), else nothing is copied
// (BufferTooSmall, which leaves the last error alone).
CallOutcome write_json_output_text(const JsonOutputView& view, std::string_view text) noexcept;

// Checks, in order: null record ("owned JSON output is null"), header
// (minimum 24), length below the ABI maximum, record empty ("owned JSON
// output must be empty").
std::expected<OwnedJson*, FfiError> open_owned_json(OwnedJson* output);

// Fills the opened record with a block of exactly text.size() bytes.
CallOutcome write_owned_json_text(OwnedJson* output, std::string_view text);

// The body of movra_sdk_owned_json_destroy: frees the block and empties the
// record; an empty record is fine. A block the library did not issue, or
// one already released (a copy of a record released before), is refused with
// kOwnedJsonNotIssued (status 1) and left alone.
inline constexpr std::string_view kOwnedJsonNotIssued =
    "owned JSON was not issued by the SDK or was already released";
CallOutcome release_owned_json(OwnedJson* json);

namespace detail {

// Serializes with `serialize(std::string&)`, which returns
// std::expected<void, std::string>, into a buffer that starts at 128 bytes.
template <class Serialize>
std::expected<std::string, FfiError> serialize_json(std::string_view label, Serialize&& serialize) {
  std::string out;
  out.reserve(128);
  if (auto written = std::forward<Serialize>(serialize)(out); !written) {
    return std::unexpected(
        FfiError::internal("failed to serialize " + std::string(label) + ": " + written.error()));
  }
  return out;
}

}  // namespace detail

template <class Serialize>
  requires std::invocable<Serialize, std::string&>
CallOutcome write_json_output(const JsonOutputView& view, std::string_view label, Serialize&& serialize) {
  auto text = detail::serialize_json(label, std::forward<Serialize>(serialize));
  if (!text) {
    return std::move(text).error();
  }
  return write_json_output_text(view, *text);
}

template <class Serialize>
  requires std::invocable<Serialize, std::string&>
CallOutcome write_owned_json(OwnedJson* output, std::string_view label, Serialize&& serialize) {
  auto text = detail::serialize_json(label, std::forward<Serialize>(serialize));
  if (!text) {
    return std::move(text).error();
  }
  return write_owned_json_text(output, *text);
}

// The compact form of a JSON value (objects in key order).
CallOutcome write_json_output(const JsonOutputView& view, std::string_view label, const json::Value& value);
CallOutcome write_owned_json(OwnedJson* output, std::string_view label, const json::Value& value);

}  // namespace movra::ffi
