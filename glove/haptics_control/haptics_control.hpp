#pragma once
// The haptics control of one glove: resolved for one interface call (a write
// or a clear of the glove's haptics), applied once, then dropped. It sends a
// haptics command as the glove's new state, or asks the link to clear it
// (five zero lines once, the retained state forgotten, the haptics topic
// emptied), maps the link's outcome to the glove API's error, and reports a
// failing haptics transport and its recovery as diagnostics.
//
// Threads: resolve under the runtime lock on the calling thread; apply on the
// calling thread, which blocks about 1 s at most. Several threads may apply
// to the same glove at once: the link serializes the device I/O, and the
// glove's transport-failed flag is the only shared state touched here.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/ids/ids.hpp"
#include "core/system/robot_system.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "glove/errors/glove_api_error.hpp"
#include "glove/module/capabilities.hpp"
#include "glove/topics/haptics/haptics.hpp"

namespace movra {

// One code for the failure, which opens the issue, and the recovery, which
// resolves it.
inline constexpr std::string_view kHapticsWriteFailedCode = "glove_haptics_write_failed";
inline constexpr std::string_view kHapticsTransportFailedMessage =
    "glove haptics transport failed; retained state was not changed";
inline constexpr std::string_view kHapticsTransportRecoveredMessage = "glove haptics transport recovered";
inline constexpr std::string_view kHapticsIntentInvalidated =
    "haptics output intent was invalidated before device I/O";
// How long a clear waits for the link's answer.
inline constexpr std::chrono::seconds kHapticsClearTimeout{1};

class HapticsControl {
 public:
  // What a control that can reach its glove holds.
  struct Ready {
    std::shared_ptr<const HapticsLink> link;
    SourceId source;
    DiagnosticsHubHandle diagnostics;  // may be null: nothing is reported
    double resolved_at = 0.0;          // the system clock at resolution
    std::shared_ptr<std::atomic<bool>> transport_failed;
  };

  explicit HapticsControl(Ready ready) : state_(std::move(ready)) {}
  // A control whose every application returns `deferred` unchanged, with
  // no device I/O and no diagnostics.
  explicit HapticsControl(GloveApiError deferred) : state_(std::move(deferred)) {}

  [[nodiscard]] const Ready* ready() const noexcept { return std::get_if<Ready>(&state_); }
  [[nodiscard]] const GloveApiError* deferred_error() const noexcept {
    return std::get_if<GloveApiError>(&state_);
  }

  // A command goes to the link as the glove's new state, with resolved_at as
  // its intent time; none asks the link to clear the state. Failures are
  // RuntimeOperation errors: Rejected for a command the link invalidated,
  // Device {source, link error} for what was not written or failed on the
  // transport. A transport failure sets the glove's flag and reports it; the
  // next acknowledgement clears the flag and, when it was set, reports the
  // recovery. Both reports are made before apply returns.
  [[nodiscard]] std::expected<void, GloveApiError> apply(const std::optional<Haptics>& command) const;

 private:
  std::variant<Ready, GloveApiError> state_;
};

// The control of `source`'s glove. Fails at once when the system has no such
// source (DeviceNotFound), when the source has not exactly one "default"
// haptics capability (CapabilityUnsupported "haptics control"), when the
// source's haptics topic is bound to another value type or identity
// (RuntimeOperation with the buffer's error), or when the live link is gone
// by the time it is taken (Control NotConnected). A source that is not
// connected (Control NotConnected), a capability without a live connection
// (CapabilityUnavailable "haptics control") and a refused admission (not
// started, e-stop) give a control whose application returns that error.
[[nodiscard]] std::expected<HapticsControl, GloveApiError> resolve_haptics_control(
    const SystemContext& system, const SourceId& source);

}  // namespace movra
