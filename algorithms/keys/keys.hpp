#pragma once
// The keys of the progress topics. Capture sessions, calibration sessions,
// the glove module's retargeting task and the C interface's public progress
// topics all open the same slots, so the keys are built here and nowhere
// else; the builders need no registration and can be called by any layer.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"

namespace movra::algorithms {

// The first segment that broke the joining rule: empty, or holding "/".
struct InvalidDataKey {
  std::string segment;

  // InvalidDataKey { segment: "b/c" }
  [[nodiscard]] std::string debug() const;
  bool operator==(const InvalidDataKey&) const = default;
};

// Joins the segments with "/". An empty segment or one that holds "/" is
// refused (later segments are not looked at); every other text passes,
// dots, "~", spaces and non-ASCII letters included.
[[nodiscard]] std::expected<std::string, InvalidDataKey> data_key(std::span<const std::string_view> segments);

// glove/{source}/capture/progress. A refused segment (never for a valid
// SourceId) throws InvariantFailure("capture source key inputs must be
// valid: " + the error's debug form).
[[nodiscard]] std::string capture_progress_key(const SourceId& source);

// route/{source}/to/{target}/calibration/state, the target in its canonical
// text. A refused segment throws InvariantFailure("algorithm route key inputs
// must be valid: " + the error's debug form).
[[nodiscard]] std::string calibration_state_key(const SourceId& source, const TargetId& target);

}  // namespace movra::algorithms
