#pragma once
// The checks a configured target must pass before the rest of the system
// builds its identity with TargetId::from_parts. The configuration record
// itself lives with the configuration; these take its parts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/ids.hpp"

namespace movra {

// At least one byte; the first an ASCII letter or digit; every further one an
// ASCII letter, digit, '-', '.' or '_'. Any non-ASCII byte fails.
[[nodiscard]] bool is_package_identifier(std::string_view text) noexcept;

// The three tests of a configured target, in order, returning the first
// failure text or nullopt:
//   1. the name is exactly "skeleton": "reserved target name skeleton"
//      (the built-in skeleton owns it);
//   2. TargetId::create refuses type/name/side:
//      "invalid target identifier: " + the InvalidIdentifier message;
//   3. an algorithm id is not a package identifier:
//      "target algorithm id must be a non-empty ASCII package identifier".
// `name` is null when the target has no name.
[[nodiscard]] std::optional<std::string> validate_target_parts(const std::string* name,
                                                               const TargetType& type,
                                                               const std::optional<Side>& side,
                                                               const std::vector<std::string>& algorithm_ids);

}  // namespace movra
