#pragma once
// The bone configuration fingerprint check the entry points run before an
// adapter is called; defined with the bone configurations
// (algorithms/bone_config).

#include <expected>
#include <string>

namespace movra::algorithms {

struct BoneConfiguration;

// Nothing for the algorithm default; otherwise the file must still have the
// fingerprint frozen when the SDK was built.
[[nodiscard]] std::expected<void, std::string> verify_bone_configuration_fingerprint(
    const BoneConfiguration& configuration);

}  // namespace movra::algorithms
