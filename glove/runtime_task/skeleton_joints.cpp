/*
 * Holds the fixed table of joint suffixes and tests one joint name against it: the side and the
 * underscore are peeled off, and the rest is compared with each entry in turn.
 */
#include "glove/runtime_task/skeleton_joints.hpp"

namespace movra {

const std::array<std::string_view, 25> kHandSkeletonJointSuffixes = {
    "thumb_cmc_flexion",     "thumb_cmc_abduction", "thumb_cmc_opposition", "thumb_mcp_flexion",
    "thumb_mcp_abduction",   "thumb_ip_flexion",    "index_mcp_flexion",    "index_mcp_abduction",
    "index_pip_flexion",     "index_dip_flexion",   "middle_mcp_flexion",   "middle_mcp_abduction",
    "middle_pip_flexion",    "middle_dip_flexion",  "ring_cmc_cup",         "ring_mcp_flexion",
    "ring_mcp_abduction",    "ring_pip_flexion",    "ring_dip_flexion",     "little_cmc_cup",
    "little_cmc_opposition", "little_mcp_flexion",  "little_mcp_abduction", "little_pip_flexion",
    "little_dip_flexion",
};

bool is_unexpected_joint_name(std::string_view side, std::string_view joint) noexcept {
  // The length test comes first, so that reading joint[side.size()] stays in range. For side
  // "left", the name "left_" has 5 characters, not more than 4 + 1, and is refused.
  if (joint.size() <= side.size() + 1 || !joint.starts_with(side) || joint[side.size()] != '_') return true;
  const std::string_view suffix = joint.substr(side.size() + 1);
  for (std::string_view known : kHandSkeletonJointSuffixes)
    if (suffix == known) return false;
  return true;
}

}  // namespace movra
