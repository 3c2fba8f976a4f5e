// The probes of the system.

#include "core/observability/debug/probe_table.hpp"

#include <algorithm>

namespace movra {
namespace {

using A = DebugAlwaysRecord;
using K = DebugProbeKind;

// Holds the constant probe table and answers questions about it without allocating. Each row gives
// module, event, lossy flag, sampling exemption, kind and whether both details share a projection.
// Lookups scan the rows from the top and compare exact text, so row order decides which of two
// rows with the same module and event is found. A new connection kind needs its name in the
// header's list, not a row here.
constexpr DebugProbeEntry kProbes[] = {
    {"system", "config_resolution_started", false, A::Yes, K::DirectSample, true},
    {"system", "config_resolution_failed", false, A::Yes, K::DirectSample, true},
    {"system", "config_resolution_completed", false, A::Yes, K::DirectSample, true},
    {"system", "config_resolved", false, A::Yes, K::DirectSample, true},
    {"system", "sdk_initialized", false, A::Yes, K::DirectSample, true},
    {"system", "connection_lost", false, A::Yes, K::DirectSample, true},
    {"system", "reconnected", false, A::Yes, K::DirectSample, true},
    {"system", "reconnect_attempt", false, A::Yes, K::DirectSample, true},
    {"system", "reconnect_failed", false, A::Yes, K::DirectSample, true},
    {"runtime", "overrun", true, A::Yes, K::DirectObserver, true},
    {"diagnostics", "event_emitted", true, A::WarningAndError, K::DirectObserver, false},
    {"delivery", "topic_callback", true, A::SetByBuilder, K::DirectObserver, false},
    {"transport", "read", true, A::No, K::DirectObserver, false},
    {"transport", "write", true, A::No, K::DirectObserver, false},
    {"transport", "frame_rejected", true, A::Yes, K::DirectObserver, true},
    {"transport", "read_failed", true, A::Yes, K::DirectObserver, true},
    {"transport", "write_failed", true, A::Yes, K::DirectObserver, true},
    {"transport", "frame_rejected", true, A::Yes, K::DirectObserver, true},
    {"device", "frame_quality", true, A::Yes, K::DirectObserver, true},
    {"device", "identity_frame", false, A::Yes, K::DirectSample, false},
    {"device", "identity_frame_rejected", false, A::Yes, K::DirectSample, false},
    {"input", "pose", true, A::No, K::SlotObserver, false},
    {"input", "imu", true, A::No, K::SlotObserver, false},
    {"input", "decoded_frame", true, A::No, K::SlotObserver, false},
    {"device", "status", true, A::No, K::SlotObserver, false},
    {"output", "haptics", true, A::No, K::SlotObserver, false},
    {"output", "joint_command", true, A::No, K::SlotObserver, false},
    {"output", "pose_command", true, A::No, K::SlotObserver, false},
    {"retargeting", "submit", true, A::SetByBuilder, K::DirectObserver, false},
    {"retargeting", "result", true, A::SetByBuilder, K::DirectObserver, false},
    {"retargeting", "error", true, A::SetByBuilder, K::DirectObserver, true},
    {"system", "", false, A::Yes, K::DirectSample, true},
    {"system", "glove_identity_resolved", false, A::Yes, K::DirectSample, true},
    {"system", "connection_issue", false, A::Yes, K::DirectSample, true},
    {"capture", "progress", true, A::SetByBuilder, K::SlotObserver, false},
    {"calibration", "progress", true, A::SetByBuilder, K::SlotObserver, false},
    {"calibration", "job_failed", true, A::Yes, K::DirectSample, true},
};

}  // namespace

// Exact, case-sensitive match: "input" gives true and "transport" gives false. False also covers
// unknown names, so it does not prove that a module is configurable.
bool is_builtin_debug_module(std::string_view module) noexcept {
  return std::find(BUILTIN_DEBUG_MODULES.begin(), BUILTIN_DEBUG_MODULES.end(), module) !=
         BUILTIN_DEBUG_MODULES.end();
}

// The span views static storage, so callers may keep it for the life of the program.
std::span<const DebugProbeEntry> debug_probe_table() noexcept { return kProbes; }

// Returns a copy of the row whose text views point at string literals, so the result does not
// depend on the arguments staying alive.
std::optional<DebugProbeEntry> find_debug_probe_entry(std::string_view module,
                                                      std::string_view event) noexcept {
  // The connection records are one probe whose event is the connection's kind.
  if (module == "system" && std::find(kConnectionEventKindNames.begin(), kConnectionEventKindNames.end(),
                                      event) != kConnectionEventKindNames.end()) {
    // Only the local view changes. No row carries a kind name such as "device_connected", so
    // without this step the lookup would find nothing. The module is tested too: "device" with
    // "device_connected" is left as it is.
    event = "";
  }
  for (const auto& entry : kProbes) {
    // Both "transport" / "frame_rejected" rows hold equal fields, so stopping at the first loses
    // nothing; rows that differed would hide the later one.
    if (entry.module == module && entry.event == event) return entry;
  }
  // Both parts must match one row: "input" with "status" ends here, because "status" belongs to
  // "device".
  return std::nullopt;
}

}  // namespace movra
