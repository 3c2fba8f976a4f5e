// Running a record's projections on the writer thread, and the summary form
// of stored session items.

#include "core/observability/debug/projector.hpp"

#include "core/observability/debug/record_line.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Projects queued records into text lines and keeps the newest session item for each section and
// key. run_debug_projection gets both the record's JSON and its optional item from project_guarded
// before it appends anything, so a failure in either leaves the lines untouched. The item goes
// back to the caller; merge_debug_session_item puts such items into a store, and
// session_item_summary_element later renders a stored entry.
struct Projected {
  json::Value value;
  std::optional<DebugSessionItem> session_item;
};

// The guard covers the two projector calls and nothing else.
std::expected<Projected, std::string> project_guarded(const DebugProjector& projector,
                                                      const DebugPayload& payload, DebugDetail detail) {
  try {
    auto value = projector.project(payload, detail);
    if (!value) return std::unexpected(std::move(value.error()));
    auto item = projector.project_session(payload);
    if (!item) return std::unexpected(std::move(item.error()));
    return Projected{std::move(*value), std::move(*item)};
  } catch (...) {
    // The key and order functions return plain values, so an exception is their only way to report
    // failure.
    return std::unexpected(std::string(kDebugProjectionPanicked));
  }
}

}  // namespace

std::optional<PreparedDebugRecord> run_debug_projection(const DebugWriterContext& context,
                                                        QueuedDebugRecord record, std::string& lines) {
  // Let go of the payload and the projector whichever way this ends.
  const QueuedDebugRecord taken = std::move(record);
  // Refers into `taken`, which lives until the function returns; the projector must not be null.
  const DebugProjector& projector = *taken.projector;
  auto projected = project_guarded(projector, taken.payload, context.detail);
  if (!projected) {
    record_debug_write_failure_text(context.failures, "projection", projected.error());
    return std::nullopt;
  }
  // The timestamp is taken here, so it tells when the record was projected, not when the value was
  // observed.
  append_debug_record_text(lines, context.session_id, taken.sequence, projector.module(), projector.event(),
                           projector.source(), projector.target(), projected->value, debug_timestamp());
  return PreparedDebugRecord{std::move(projected->session_item)};
}

json::Value session_item_summary_element(const DebugSessionItemEntry& entry) {
  if (!entry.value.is_object()) throw InvariantFailure("session item projection must be an object");
  json::Value element = entry.value;
  // Replaces a member of the same name if the projection already wrote one.
  element[entry.count_field] = entry.update_count;
  return element;
}

void merge_debug_session_item(DebugSessionItemStore& store, DebugSessionItem item) {
  json::Value value;
  if (item.value.is_object()) {
    value = std::move(item.value);
  } else {
    // Wrapping keeps every stored value an object, as the summary element requires: 7 becomes
    // {"value": 7}.
    value = json::Value::object();
    value["value"] = std::move(item.value);
  }
  auto& section = store[item.section];
  const auto found = section.find(item.key);
  if (found == section.end()) {
    section.emplace(std::move(item.key),
                    DebugSessionItemEntry{std::move(item.count_field), std::move(value), item.order, 1});
    return;
  }
  DebugSessionItemEntry& entry = found->second;
  // A stale or equal order neither replaces the value nor counts as an update: orders 5, 5, 3, 8
  // leave order 8 with a count of 2.
  if (entry.order >= item.order) return;
  entry.order = item.order;
  entry.update_count += 1;
  entry.count_field = std::move(item.count_field);
  entry.value = std::move(value);
}

}  // namespace movra
