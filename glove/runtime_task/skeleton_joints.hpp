#pragma once
// The joint names the built-in skeleton target must carry: the side text, an
// underscore and one of 25 fixed suffixes.

#include <array>
#include <string_view>

namespace movra {

// The 25 joint names of the built-in skeleton, without their side prefix.
extern const std::array<std::string_view, 25> kHandSkeletonJointSuffixes;

// False exactly for "{side}_{suffix}" with a suffix of the built-in
// skeleton: the names the built-in skeleton may return for that side.
[[nodiscard]] bool is_unexpected_joint_name(std::string_view side, std::string_view joint) noexcept;

}  // namespace movra
