#pragma once
// Bone configurations: the hand bones of one operator for one side, a YAML
// file "left.yaml" or "right.yaml" in the operator's percent-encoded folder
// below the data home's "glove/bone-configs". The file is validated and
// fingerprinted once when the SDK instance is built; before each use its
// bytes must still have that fingerprint, so a changed file asks for a new
// instance instead of being picked up silently.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movra::algorithms {

// What the data home is resolved from: the SDK's frozen data root is passed
// as the override, with no user home.
struct BoneConfigurationHome {
  std::optional<std::filesystem::path> user_home;
  std::optional<std::filesystem::path> data_home;

  [[nodiscard]] static BoneConfigurationHome from_data_root(std::optional<std::filesystem::path> root) {
    return {std::nullopt, std::move(root)};
  }
};

inline constexpr std::string_view kAlgorithmDefaultBoneConfiguration = "algorithm-default";
// The most bytes the encoded operator folder name may have.
inline constexpr std::size_t kMaxEncodedOperatorIdBytes = 255;

struct BoneConfiguration {
  // "algorithm-default" without a file, else the file's canonical path.
  std::string source = std::string(kAlgorithmDefaultBoneConfiguration);
  // 64 lower-case hex digits of the SHA-256 of the file as first read.
  std::optional<std::string> fingerprint;
  std::optional<std::filesystem::path> path;  // canonical

  [[nodiscard]] bool is_default() const noexcept { return !path.has_value(); }
  // Paths compare component by component.
  bool operator==(const BoneConfiguration&) const = default;
};

// The operator id's UTF-8 bytes with every byte other than ASCII letters,
// digits, '_' and '-' written as "%XY" (upper-case hex): no id can name a
// folder outside the bone configuration folder.
[[nodiscard]] std::string encode_bone_configuration_operator_id(std::string_view operator_id);

// <data home>/glove/bone-configs/<encoded operator>/<side>.yaml, side "left"
// or "right"; nothing is looked at on disk.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bone_configuration_path(
    const BoneConfigurationHome& home, std::string_view operator_id, std::string_view side);

// The configuration of the operator and side: the default when there is no
// file (not found: ENOENT or ENOTDIR), else the validated regular file (never
// a symbolic link, even to a regular file) holding exactly one UTF-8 YAML
// document, with its canonical path and fingerprint.
[[nodiscard]] std::expected<BoneConfiguration, std::string> load_bone_configuration(
    const BoneConfigurationHome& home, std::string_view operator_id, std::string_view side);

// Success without reading anything for the default; otherwise the file must
// still be readable and have the frozen fingerprint. Thread-safe (reads only).
[[nodiscard]] std::expected<void, std::string> verify_bone_configuration_fingerprint(
    const BoneConfiguration& configuration);

}  // namespace movra::algorithms
