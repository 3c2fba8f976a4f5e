#pragma once
// The debug modules and the table of every probe the system builds. The
// table is the one place that says which events exist, which module they
// belong to and whether they may be dropped under load; the components that
// build the probes check themselves against it in their tests.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace movra {

// Enabled whenever the debug trace runs, in this order.
inline constexpr std::array<std::string_view, 5> BUILTIN_DEBUG_MODULES = {"system", "runtime", "diagnostics",
                                                                          "input", "delivery"};

// Enabled only when listed in the configuration's debug "modules".
inline constexpr std::array<std::string_view, 6> kConfigurableDebugModules = {
    "transport", "device", "capture", "calibration", "retargeting", "output"};

[[nodiscard]] bool is_builtin_debug_module(std::string_view module) noexcept;

// Who decides whether a probe's values are exempt from the sample rule.
enum class DebugAlwaysRecord {
  Yes,              // fixed by the builder: every value is recorded
  No,               // fixed by the builder: values are sampled
  SetByBuilder,     // the building subsystem decides per probe
  WarningAndError,  // diagnostics: warning and error events are exempt
};

// How the records of a probe reach the trace.
enum class DebugProbeKind {
  SlotObserver,    // attached to a topic slot, fed every published sample
  DirectObserver,  // held by the component, fed its own values
  DirectSample,    // built and recorded in one step
};

struct DebugProbeEntry {
  std::string_view module;
  // Empty for the connection records, whose event is the connection's kind
  // name ("device_connected", "receiver_connected", "glove_peer_connected").
  std::string_view event;
  bool lossy;
  DebugAlwaysRecord always_record;
  DebugProbeKind kind;
  bool same_projection_for_both_details;
};

// Every probe of the system, in the order of its description. The same
// module and event may appear twice with different payload types (the two
// "transport" / "frame_rejected" probes).
[[nodiscard]] std::span<const DebugProbeEntry> debug_probe_table() noexcept;

// The first entry of the table for `module` and `event`.
[[nodiscard]] std::optional<DebugProbeEntry> find_debug_probe_entry(std::string_view module,
                                                                    std::string_view event) noexcept;

// The connection records' event names.
inline constexpr std::array<std::string_view, 3> kConnectionEventKindNames = {
    "device_connected", "receiver_connected", "glove_peer_connected"};

}  // namespace movra
