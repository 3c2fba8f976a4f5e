#pragma once
// The algorithm registry of an SDK instance: which package each configured
// calibration route runs, the packages those routes use (one version per
// package id) and the built-in skeleton routes that are unavailable, with
// their reasons. Built once, then read-only: any thread may read it without
// a lock, and holders share it.
//
// This holds the records and their indexes. The checks that the build runs
// before it hands a registry out (no binding without a package, no route
// twice, one version per package id) belong to that build.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/retargeting/manifest/manifest.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

// One loaded package with copies of its only retargeting and its only
// calibration manifest. Copies share the loaded package.
struct ConfiguredCalibrationRoute {
  std::string source;
  TargetId target;
  ResolvedNativePackage package;
  std::optional<BoneConfiguration> bone_configuration;  // present on built-in skeleton routes

  [[nodiscard]] const std::string& package_id() const { return package.package_id(); }
};

struct UnavailableSkeletonRoute {
  std::string source;
  TargetId target;  // hand.skeleton.<side>
  std::string package_id;
  std::string reason;
};

class AlgorithmRegistry {
 public:
  // Indexes the routes in the order given; the packages are the routes'
  // packages in order of first use, one per package id (the first route's
  // copy). A (source, target) pair given twice is indexed once, at its first
  // route.
  AlgorithmRegistry(std::vector<ConfiguredCalibrationRoute> routes,
                    std::vector<UnavailableSkeletonRoute> unavailable_skeleton_routes);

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
  // The routes of a source, in route order; none for an unknown source.
  [[nodiscard]] std::vector<const ConfiguredCalibrationRoute*> source_routes(std::string_view source) const;

 private:
  std::vector<ResolvedNativePackage> packages_;
  std::map<std::string, std::size_t, std::less<>> package_index_;
  std::vector<ConfiguredCalibrationRoute> routes_;
  std::vector<UnavailableSkeletonRoute> unavailable_;
  std::map<std::pair<std::string, std::string>, std::size_t> route_index_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> routes_by_source_;
};

}  // namespace movra::algorithms
