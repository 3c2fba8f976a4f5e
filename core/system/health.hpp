#pragma once
// The health snapshot: whether the devices of a set of sources are
// connected and fresh, how many warnings and errors the diagnostics hold,
// the most recent error and the two runtime alarms, built on demand from
// what the system already published (each source's status topic and the
// diagnostics hub). Lives beside the system context rather than with the SDK
// runtime because both build it, and the system layer sits below the
// runtime.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ids/ids.hpp"
#include "core/json/writer.hpp"
#include "core/models/status.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {

// Which diagnostics a snapshot counts. With All, a diagnostic without a
// source counts too (the whole instance is asked about); with Sources only
// those of the requested sources do (a module asks about its own devices).
enum class HealthScope : std::uint8_t { All, Sources };

struct HealthSnapshot {
  std::optional<std::string> last_error;
  std::uint64_t warning_count = 0;
  std::uint64_t error_count = 0;
  // Keyed by the source identifier text; std::map keeps the byte order the
  // JSON form lists them in.
  std::map<std::string, DeviceHealth> devices;
  bool runtime_overrun = false;
  bool topic_callback_error = false;

  // False with a last error, either alarm, or a device that is not connected
  // or is stale; true otherwise, also with no devices.
  [[nodiscard]] bool is_ok() const;

  // {"ok","warning_count","error_count","devices":{source:{"connected",
  // "stale","last_error"}...},"last_error","runtime_overrun",
  // "topic_callback_error"}, compact, absent texts as null.
  void write_json(json::TextWriter& out) const;
  // Appends that text to `out`; the shape the JSON outputs of the C
  // interface take. Never fails.
  std::expected<void, std::string> serialize(std::string& out) const;
  [[nodiscard]] std::string to_json_text() const;

  bool operator==(const HealthSnapshot&) const = default;
};

// Source identifier texts; the scope test compares sources as texts.
using HealthSourceSet = std::unordered_set<std::string>;

// Builds the snapshot over `sources` (one device entry each) and the
// diagnostics that pass `scope` against `requested`. Creates the status
// slot of a requested source that has none yet; a slot bound to another
// value type or identity reads as "no status". Reads the slots and the hub
// through their own locks only, so values published meanwhile may or may
// not be seen. Not failing; a poisoned slot lock stops it with that lock's
// InvariantFailure.
[[nodiscard]] HealthSnapshot collect_health(TopicBuffer& buffer, const DiagnosticsHub& hub,
                                            std::span<const SourceId> sources,
                                            const HealthSourceSet& requested, HealthScope scope);

// The whole instance's view (scope All), for the SDK runtime.
[[nodiscard]] HealthSnapshot collect_health_all(TopicBuffer& buffer, const DiagnosticsHub& hub,
                                                std::span<const SourceId> sources);
// A module's view of its own sources (scope Sources), for the system
// context.
[[nodiscard]] HealthSnapshot collect_health_scoped(TopicBuffer& buffer, const DiagnosticsHub& hub,
                                                   std::span<const SourceId> sources);

}  // namespace movra
