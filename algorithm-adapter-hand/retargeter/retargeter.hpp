#pragma once
// The movra_hand retargeter: owns one engine of a package's hand library and
// turns each glove frame of its route into {"joints": {name: radians}} and,
// with pose support, a checked skeleton pose. Set up under the process-wide
// hand setup lock; stepped by one route worker thread without any lock.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "glove/payload/payload.hpp"

namespace movra::hand {

inline constexpr std::uint64_t kMaxHandJoints = 4096;

// The joint names of an engine, `count` of them (the engine's own count at
// creation, the count a status 3 step asked for): 1 to 4096 names, each
// non-null, UTF-8 without control characters, non-empty and unique. The
// refusal of a name that is not UTF-8 or holds a control character names
// `package` ("{id}@{version}"), the package that reported it.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_joint_names(
    const MovraHandSymbols& symbols, const MhEngine* engine, std::uint64_t count, std::string_view package);

// Whether the engine gets skeleton pose support: the "skeleton" target needs
// the pose symbols and 25 nodes; any target is refused when the library
// reports 25 nodes whose names differ from the hand skeleton's.
[[nodiscard]] std::expected<bool, std::string> check_skeleton_nodes(const MovraHandSymbols& symbols,
                                                                    const MhEngine* engine,
                                                                    const TargetId& target,
                                                                    std::string_view package);

class MovraHandRetargeter final : public algorithms::Retargeter {
 public:
  MovraHandRetargeter(std::shared_ptr<const algorithms::LoadedNativePackage> package,
                      const MovraHandSymbols& symbols, MhEngine* engine, std::vector<std::string> joint_names,
                      bool pose_support, std::int32_t target_side, GloveSide source_side);
  ~MovraHandRetargeter() override;
  MovraHandRetargeter(const MovraHandRetargeter&) = delete;
  MovraHandRetargeter& operator=(const MovraHandRetargeter&) = delete;

  [[nodiscard]] std::expected<algorithms::RetargetingStepOutput, std::string> step(
      const json::Value& input, const algorithms::RetargetingStepContext& context) override;

  [[nodiscard]] const std::vector<std::string>& joint_names() const noexcept { return joint_names_; }
  [[nodiscard]] bool pose_support() const noexcept { return pose_support_; }

 private:
  // The pose of the last step, checked against its timestamp and side.
  [[nodiscard]] std::expected<algorithms::RetargetingSkeleton, std::string> query_skeleton_pose(
      double timestamp, std::int32_t side);

  std::shared_ptr<const algorithms::LoadedNativePackage> package_;
  MovraHandSymbols symbols_;
  MhEngine* engine_;
  std::vector<std::string> joint_names_;
  bool pose_support_;
  std::array<double, 25 * 7> pose_buffer_{};
  std::int32_t target_side_;
  GloveSide source_side_;
};

// Builds the retargeter of one route; every failure after the engine exists
// destroys it first. `hand` is the package's own (hand_package_of).
[[nodiscard]] std::expected<std::unique_ptr<MovraHandRetargeter>, std::string> create_hand_retargeter(
    const std::shared_ptr<const algorithms::LoadedNativePackage>& package, const MovraHandPackage& hand,
    const SourceId& source, const TargetId& target, const std::optional<std::filesystem::path>& artifact,
    const std::optional<std::filesystem::path>& bone_configuration);

}  // namespace movra::hand
