// Building debug record lines.

#include "core/observability/debug/record_line.hpp"

#include <charconv>

#include "core/json/writer.hpp"
#include "platform/clock.hpp"

namespace movra {

// Builds debug trace records as JSON lines in two forms that must agree byte for byte. The object
// form goes through build_debug_record, or build_debug_gap_record on top of it, and
// debug_record_text then turns the object into text. The direct form, append_debug_record_text,
// writes the same members straight into a caller's buffer, so a change to a key, its order or the
// payload wrapping has to be made in both. The object form reads the clock itself, measured from
// one shared origin, while the direct form takes the timestamp from its caller.
double debug_clock_origin() {
  static const double origin = platform::monotonic_seconds();
  return origin;
}

double debug_timestamp() {
  // The origin is read before the current time. In the other order, the first call would fix an
  // origin later than its own reading.
  const double origin = debug_clock_origin();
  const double now = platform::monotonic_seconds();
  return now > origin ? now - origin : 0.0;
}

json::Value build_debug_record(std::string_view session_id, std::uint64_t sequence, std::string_view module,
                               std::string_view event, std::optional<std::string_view> source,
                               std::optional<std::string_view> target, json::Value payload) {
  json::Value fields;
  // An object payload becomes the fields as it is; a number such as 5 becomes {"value":5}.
  if (payload.is_object()) {
    fields = std::move(payload);
  } else {
    fields = json::Value::object();
    fields["value"] = std::move(payload);
  }
  json::Value line = json::Value::object();
  line[std::string(debug_record_keys::kSchemaVersion)] = kDebugRecordSchemaVersion;
  line[std::string(debug_record_keys::kSessionId)] = std::string(session_id);
  line[std::string(debug_record_keys::kSequence)] = sequence;
  line[std::string(debug_record_keys::kTimestamp)] = debug_timestamp();
  line[std::string(debug_record_keys::kModule)] = std::string(module);
  line[std::string(debug_record_keys::kEvent)] = std::string(event);
  line[std::string(debug_record_keys::kFields)] = std::move(fields);
  if (source) line[std::string(debug_record_keys::kSource)] = std::string(*source);
  if (target) line[std::string(debug_record_keys::kTarget)] = std::string(*target);
  return line;
}

json::Value build_debug_gap_record(std::string_view session_id, std::uint64_t sequence,
                                   std::uint64_t dropped_count, std::span<const DebugTraceGapRange> ranges) {
  json::Value range = json::Value::array();
  for (const auto& gap : ranges) range.push_back(gap.to_value());
  json::Value fields = json::Value::object();
  fields["dropped_count"] = dropped_count;
  fields["range"] = std::move(range);
  // The fields are already an object, so they pass through without a "value" wrapper.
  return build_debug_record(session_id, sequence, "diagnostics", "debug_gap", std::nullopt, std::nullopt,
                            std::move(fields));
}

std::string debug_record_text(const json::Value& line) {
  std::string text = json::to_compact(line);
  text += '\n';
  return text;
}

namespace {

// `,"key":` (no comma before the first member).
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  // The key is copied without escaping, so it must hold no quote, backslash or control character.
  out.append(key);
  out.append("\":");
}

void append_unsigned(std::string& out, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits
  // and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

void append_debug_record_text(std::string& out, std::string_view session_id, std::uint64_t sequence,
                              std::string_view module, std::string_view event,
                              std::optional<std::string_view> source, std::optional<std::string_view> target,
                              const json::Value& payload, double timestamp) {
  namespace keys = debug_record_keys;
  // The members in the byte order of their keys, as the object form has them.
  out.push_back('{');
  // The event is always present, so it can open the object without a comma; the optional members
  // come later and bring their own.
  append_key(out, keys::kEvent, true);
  json::append_string(out, event);
  append_key(out, keys::kFields);
  // Must wrap by the same rule as build_debug_record.
  if (payload.is_object()) {
    json::append_compact(out, payload);
  } else {
    out.append("{\"value\":");
    json::append_compact(out, payload);
    out.push_back('}');
  }
  append_key(out, keys::kModule);
  json::append_string(out, module);
  append_key(out, keys::kSchemaVersion);
  append_unsigned(out, kDebugRecordSchemaVersion);
  append_key(out, keys::kSequence);
  append_unsigned(out, sequence);
  append_key(out, keys::kSessionId);
  json::append_string(out, session_id);
  if (source) {
    append_key(out, keys::kSource);
    json::append_string(out, *source);
  }
  if (target) {
    append_key(out, keys::kTarget);
    json::append_string(out, *target);
  }
  append_key(out, keys::kTimestamp);
  json::append_double(out, timestamp);
  out.append("}\n");
}

}  // namespace movra
