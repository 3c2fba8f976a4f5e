// Progress topic keys joined by one rule, so a key can always be split back
// into the segments it was made of.
#include "algorithms/keys/keys.hpp"

#include <array>

#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {

std::string InvalidDataKey::debug() const {
  return "InvalidDataKey { segment: " + debug_quoted(segment) + " }";
}

// Refuses an empty segment or one holding '/', as either would make the split ambiguous: "a/b"
// could be one segment or two. The first bad segment is returned in the error. No segments at all
// give an empty key.
std::expected<std::string, InvalidDataKey> data_key(std::span<const std::string_view> segments) {
  std::string key;
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment.find('/') != std::string_view::npos)
      return std::unexpected(InvalidDataKey{std::string(segment)});
    // Accepted segments are never empty, so the key is empty only before the first one and gets no
    // leading '/'.
    if (!key.empty()) key.push_back('/');
    key.append(segment);
  }
  return key;
}

namespace {

// For keys whose segments must already be valid: a bad one is a broken invariant and throws, with
// stop naming the caller's rule.
std::string joined_or_stop(std::span<const std::string_view> segments, std::string_view stop) {
  auto key = data_key(segments);
  if (!key) throw InvariantFailure(std::string(stop) + ": " + key.error().debug());
  return std::move(*key);
}

}  // namespace

std::string capture_progress_key(const SourceId& source) {
  const std::array<std::string_view, 4> segments{"glove", source.text(), "capture", "progress"};
  return joined_or_stop(segments, "capture source key inputs must be valid");
}

// Source "a" and target "b" give "route/a/to/b/calibration/state".
std::string calibration_state_key(const SourceId& source, const TargetId& target) {
  const std::array<std::string_view, 6> segments{"route",       source.text(), "to",
                                                 target.text(), "calibration", "state"};
  return joined_or_stop(segments, "algorithm route key inputs must be valid");
}

}  // namespace movra::algorithms
