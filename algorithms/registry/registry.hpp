#pragma once
// The algorithm registry of an SDK instance: which package each configured
// calibration route runs, the packages those routes use (one version per
// package id) and the built-in skeleton routes that are unavailable, with
// their reasons. Built once and checked before it is handed out, then
// read-only: any thread may read it without a lock, and holders share it.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/module/builtin_skeleton/builtin_skeleton.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "core/config/records.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

// The binding set the instance build passes from step to step.
struct ResolvedBindings {
  // In configuration order; the bindings of available skeleton routes after them.
  std::vector<RetargetingBinding> bindings;
  std::vector<BuiltinSkeletonRoute> builtin_skeleton_routes;
};

// Every algorithm id of every configured target, targets in order and each
// target's algorithms in order, duplicates kept.
[[nodiscard]] std::vector<std::string> collect_target_algorithm_ids(const MovraConfig& config);

// Appends a copy of the binding of every available route, in route order,
// and replaces the set's skeleton routes with `routes`, unavailable ones too.
[[nodiscard]] ResolvedBindings with_builtin_skeleton_routes(ResolvedBindings bindings,
                                                            std::vector<BuiltinSkeletonRoute> routes);

struct ConfiguredCalibrationRoute {
  std::string source;
  TargetId target;
  ResolvedNativePackage package;
  std::optional<BoneConfiguration> bone_configuration;  // present on built-in skeleton routes

  [[nodiscard]] const std::string& package_id() const { return package.package_id(); }
  // The package's SemVer text.
  [[nodiscard]] const std::string& version_text() const { return package.version_text(); }
};

struct UnavailableSkeletonRoute {
  std::string source;
  TargetId target;  // hand.skeleton.<side>
  std::string package_id;
  std::string reason;
};

class AlgorithmRegistry {
 public:
  // Indexes the bindings' routes and checks the indexes, the first failure
  // ending it with its text: a non-pass-through binding without a package,
  // a (source, target) pair twice, one package id at two versions, then the
  // indexes against the route list. `bindings` is only read.
  [[nodiscard]] static std::expected<std::shared_ptr<const AlgorithmRegistry>, std::string> create(
      const ResolvedBindings& bindings);

  [[nodiscard]] const std::vector<ResolvedNativePackage>& packages() const noexcept { return packages_; }
  // The position of a package id in packages(), if indexed.
  [[nodiscard]] std::optional<std::size_t> package_position(std::string_view package_id) const;
  [[nodiscard]] const std::vector<ConfiguredCalibrationRoute>& routes() const noexcept { return routes_; }
  [[nodiscard]] const std::vector<UnavailableSkeletonRoute>& unavailable_skeleton_routes() const noexcept {
    return unavailable_;
  }

  // The route of (source, canonical text of target), or null.
  [[nodiscard]] const ConfiguredCalibrationRoute* calibration_route(std::string_view source,
                                                                    const TargetId& target) const;
  // The routes of a source, in binding order; none for an unknown source.
  [[nodiscard]] std::vector<const ConfiguredCalibrationRoute*> source_routes(std::string_view source) const;

 private:
  AlgorithmRegistry() = default;
  [[nodiscard]] std::expected<void, std::string> verify() const;

  std::vector<ResolvedNativePackage> packages_;
  std::map<std::string, std::size_t, std::less<>> package_index_;
  std::vector<ConfiguredCalibrationRoute> routes_;
  std::vector<UnavailableSkeletonRoute> unavailable_;
  std::map<std::pair<std::string, std::string>, std::size_t> route_index_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> routes_by_source_;
};

}  // namespace movra::algorithms
